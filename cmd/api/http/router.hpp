#pragma once

// The route table is Server::BuildRoutes, an operation of the Server record (http.hpp): every
// routed request is logged (request_log.hpp), POST /limit is answered, and the data group's
// stages run before its handler.

#include "cmd/api/http/http.hpp"
