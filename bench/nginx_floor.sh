# shellcheck shell=bash
# (Sourced, not run: no shebang, and no execute bit.)
#
# The nginx floor that bench/load.sh and bench/switch_cost.sh measure the service against, in one
# place: sourced, it defines nginx_floor_config.
#
#   nginx_floor_config DIR PACED_PORT [PLAIN_PORT] > DIR/nginx.conf
#
# One nginx (logs, pid and temporary files under DIR): the paced server on 127.0.0.1:PACED_PORT
# sleeps a uniform whole number of milliseconds 0-499 as the service does (each worker seeds its
# own generator), then answers the same 56 bytes with the same content type and a Content-Length;
# with PLAIN_PORT, a second server there answers the same at once.

nginx_floor_config() {
  local tmp="$1" paced_port="$2" plain_port="${3:-}"
  cat <<EOF
load_module /usr/share/nginx/modules/ndk_http_module.so;
load_module /usr/share/nginx/modules/ngx_http_lua_module.so;
worker_processes auto;
worker_rlimit_nofile 20000;
pid $tmp/nginx.pid;
error_log $tmp/nginx-error.log;
events { worker_connections 20000; }
http {
  access_log $tmp/nginx-access.log;
  keepalive_requests 1000000;
  client_body_temp_path $tmp/client_body;
  proxy_temp_path $tmp/proxy;
  fastcgi_temp_path $tmp/fastcgi;
  uwsgi_temp_path $tmp/uwsgi;
  scgi_temp_path $tmp/scgi;
  init_worker_by_lua_block { math.randomseed(ngx.worker.pid() * 1000 + ngx.now()) }
  server {
    listen 127.0.0.1:$paced_port;
    location /data {
      default_type "text/plain; charset=utf-8";
      content_by_lua_block {
        ngx.sleep(math.random(0, 499) / 1000)
        ngx.header["Content-Length"] = 56
        ngx.print('[{"Item1":"books","Item2":"hotdogs","Item3":"trinkets"}]')
      }
    }
  }
EOF
  if [[ -n "$plain_port" ]]; then
    cat <<EOF
  server {
    listen 127.0.0.1:$plain_port;
    location /data {
      default_type "text/plain; charset=utf-8";
      return 200 '[{"Item1":"books","Item2":"hotdogs","Item3":"trinkets"}]';
    }
  }
EOF
  fi
  echo "}"
}
