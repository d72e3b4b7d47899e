// The baseline for the health benchmark: the bare server library answering one trivial route,
// on the same thread pool size as zoral-backend. Usage: hello_server PORT
#include <restinio/all.hpp>

#include <cstdlib>

int main(int argc, char** argv) {
  const auto port = static_cast<std::uint16_t>(argc > 1 ? std::atoi(argv[1]) : 8081);
  using Traits = restinio::traits_t<restinio::asio_timer_manager_t, restinio::null_logger_t>;
  restinio::run(restinio::on_thread_pool<Traits>(16)
                    .port(port)
                    .address("127.0.0.1")
                    .request_handler([](auto req) {
                      return req->create_response()
                          .append_header(restinio::http_field::content_type, "application/json")
                          .set_body(R"({"status":"ok","version":"0.1.0"})")
                          .done();
                    }));
}
