// A runtime that takes calls and never answers them, for the tests of the
// per-call deadlines: a gRPC server on a Unix socket whose handlers wait
// until the caller gives up.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>

namespace qv::container::hung {

// Holds a call until the client's deadline cancels it (or half a minute,
// so a client without one cannot hang the suite for good).
inline grpc::Status NeverAnswer(grpc::ServerContext* ctx) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ctx->IsCancelled() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return grpc::Status(grpc::StatusCode::CANCELLED, "the caller gave up");
}

// Serves the services on unix://<socket> while it lives.
class GrpcServer {
 public:
  GrpcServer(const std::string& socket, std::initializer_list<grpc::Service*> services) {
    grpc::ServerBuilder b;
    b.AddListeningPort("unix://" + socket, grpc::InsecureServerCredentials());
    for (auto* s : services) b.RegisterService(s);
    server_ = b.BuildAndStart();
  }
  GrpcServer(const std::string& socket, grpc::Service& service) : GrpcServer(socket, {&service}) {}
  ~GrpcServer() {
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  }
  bool ok() const { return server_ != nullptr; }

 private:
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace qv::container::hung
