#include "cmd/api/http/server/mux.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/unit/fake_writer.hpp"

namespace api::http {
namespace {

using testing::FakeWriter;
using testing::RunHandler;

// A stage that notes each request it sees, by method and the path as it arrives at the stage.
Middleware Recording(std::vector<std::string>& seen, std::string name) {
  return [&seen, name](Handler next) -> Handler {
    return [&seen, name, next](ResponseWriter& w, Request& r) -> Awaitable<void> {
      seen.push_back(name + " " + std::string(r.Method) + " " + r.Path);
      co_await next(w, r);
    };
  };
}

Handler Answer(std::string body) {
  return [body](ResponseWriter& w, Request&) -> Awaitable<void> {
    w.Write(body);
    co_return;
  };
}

// Shaped like the service: a root stage around everything, POST /limit, and a data group with a
// stage of its own answering GET at its root, each labelled as the service labels them.
class MuxTest : public ::testing::Test {
 protected:
  MuxTest() {
    root.Use(Recording(rootSeen, "root"));
    root.Handle("POST", "/limit", Answer("limit"), "limit");
    auto data = std::make_shared<Mux>();
    data->Use(Recording(dataSeen, "data"));
    data->Handle("GET", "/", Answer("data"));
    root.Mount("/data", data, "data");
  }

  FakeWriter serve(std::string_view method, std::string path) {
    FakeWriter w;
    Request r;
    r.Method = method;
    r.Path = std::move(path);
    RunHandler(root.AsHandler(), w, r);
    lastRoute = std::string(r.Route);
    return w;
  }

  Mux root;
  std::string lastRoute;  // the label the last request carried out of the router
  std::vector<std::string> rootSeen;
  std::vector<std::string> dataSeen;
};

struct RouteCase {
  std::string_view method;
  std::string path;
  int status;
  std::string body;
  bool entersDataGroup;
  std::string_view route;  // the label counted for it; "" for none
};

TEST_F(MuxTest, RoutesAndDefaultAnswers) {
  const std::string notFound = "404 page not found\n";
  const RouteCase cases[] = {
      {"GET", "/data", 200, "data", true, "data"},
      {"GET", "/data/", 200, "data", true, "data"},
      {"POST", "/limit", 200, "limit", false, "limit"},
      // A path with routes, but none for the method; HEAD does not fall back to GET.
      {"POST", "/data", 405, "", true, "data"},
      {"HEAD", "/data", 405, "", true, "data"},
      {"PUT", "/data/", 405, "", true, "data"},
      {"GET", "/limit", 405, "", false, "limit"},
      {"HEAD", "/limit", 405, "", false, "limit"},
      // Unknown inside the group, or not routed at all.
      {"GET", "/data/x", 404, notFound, true, "data"},
      {"GET", "/data//", 404, notFound, true, "data"},
      {"POST", "/data/limit", 404, notFound, true, "data"},
      {"GET", "/database", 404, notFound, false, ""},
      {"GET", "/", 404, notFound, false, ""},
      {"GET", "", 404, notFound, false, ""},
      {"POST", "/limit/", 404, notFound, false, ""},
      {"POST", "/Limit", 404, notFound, false, ""},
      {"DELETE", "/nowhere", 404, notFound, false, ""},
      // Methods outside the nine known ones, matched case-sensitively, never reach a group.
      {"FOO", "/data", 405, "", false, "data"},
      {"FOO", "/nowhere", 405, "", false, ""},
      {"get", "/data", 405, "", false, "data"},
      {"", "/limit", 405, "", false, "limit"},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    rootSeen.clear();
    dataSeen.clear();

    FakeWriter w = serve(c.method, c.path);

    EXPECT_EQ(w.StatusCalls, std::vector<int>{c.status});
    EXPECT_EQ(w.Body, c.body);
    if (c.status == 404) {
      EXPECT_EQ(w.HeaderValue("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.HeaderValue("X-Content-Type-Options"), "nosniff");
    }
    if (c.status == 405) {
      EXPECT_EQ(w.HeaderValue("Allow"), "");
      EXPECT_EQ(w.HeaderValue("Content-Type"), "");
    }
    // The root stage wraps every answer, the default ones included.
    EXPECT_EQ(rootSeen, std::vector<std::string>{"root " + std::string(c.method) + " " + c.path});
    EXPECT_EQ(dataSeen.size(), c.entersDataGroup ? 1u : 0u);
    // By the path alone: a method the route does not take, or none of the nine, still counts
    // under the route asked for.
    EXPECT_EQ(lastRoute, c.route);
  }
}

TEST(MuxMount, GroupSeesPathsRelativeToItsPrefix) {
  struct Case {
    std::string path;
    std::string relative;  // empty: the group is not entered
  };
  const Case cases[] = {
      {"/a", "/"},        {"/a/", "/"}, {"/a/b", "/b"}, {"/a/b/", "/b/"},
      {"/a/b/c", "/b/c"}, {"/ab", ""},  {"/", ""},      {"/b/a", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<std::string> seen;
    Mux root;
    auto group = std::make_shared<Mux>();
    group->Use(Recording(seen, "group"));
    // Mounted with a trailing slash on purpose: it names the same group.
    root.Mount("/a/", group);

    FakeWriter w;
    Request r;
    r.Method = "GET";
    r.Path = c.path;
    RunHandler(root.AsHandler(), w, r);

    if (c.relative.empty()) {
      EXPECT_TRUE(seen.empty());
    } else {
      EXPECT_EQ(seen, std::vector<std::string>{"group GET " + c.relative});
    }
    EXPECT_EQ(w.Status(), 404);
  }
}

TEST(MuxStages, FirstAddedIsOutermostAndStagesAddedLaterStillWrapRoutes) {
  std::vector<std::string> order;
  auto stage = [&order](std::string name) -> Middleware {
    return [&order, name](Handler next) -> Handler {
      return [&order, name, next](ResponseWriter& w, Request& r) -> Awaitable<void> {
        order.push_back(name + " in");
        co_await next(w, r);
        order.push_back(name + " out");
      };
    };
  };
  Mux m;
  m.Use(stage("a"));
  m.Handle("GET", "/x", [&order](ResponseWriter& w, Request&) -> Awaitable<void> {
    order.push_back("handler");
    w.WriteHeader(204);
    co_return;
  });
  m.Use(stage("b"));

  FakeWriter w;
  Request r;
  r.Method = "GET";
  r.Path = "/x";
  RunHandler(m.AsHandler(), w, r);

  EXPECT_EQ(order, (std::vector<std::string>{"a in", "b in", "handler", "b out", "a out"}));
  EXPECT_EQ(w.Status(), 204);
}

TEST(MuxStages, StageAnsweringWithWriteErrorSkipsRouting) {
  Mux m;
  bool reached = false;
  m.Use([](Handler) -> Handler {
    return [](ResponseWriter& w, Request&) -> Awaitable<void> {
      WriteError(w, 429, "slow down");
      co_return;
    };
  });
  m.Handle("GET", "/x", [&reached](ResponseWriter&, Request&) -> Awaitable<void> {
    reached = true;
    co_return;
  });

  FakeWriter w;
  Request r;
  r.Method = "GET";
  r.Path = "/x";
  RunHandler(m.AsHandler(), w, r);

  EXPECT_FALSE(reached);
  EXPECT_EQ(w.StatusCalls, std::vector<int>{429});
  EXPECT_EQ(w.Body, "slow down\n");
  EXPECT_EQ(w.HeaderValue("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.HeaderValue("X-Content-Type-Options"), "nosniff");
}

TEST(MuxHandle, ExceptionFromHandlerPropagatesThroughStages) {
  std::vector<std::string> seen;
  Mux m;
  m.Use(Recording(seen, "root"));
  m.Handle("GET", "/x", [](ResponseWriter&, Request&) -> Awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  });

  FakeWriter w;
  Request r;
  r.Method = "GET";
  r.Path = "/x";
  EXPECT_THROW(RunHandler(m.AsHandler(), w, r), std::runtime_error);
  EXPECT_EQ(seen.size(), 1u);
}

}  // namespace
}  // namespace api::http
