// The gRPC connection to containerd and the conversion of its answers.
#include "container/ctd/containerd_api.h"

namespace qv::container {

CallError ToError(const grpc::Status& st) {
  if (st.ok()) return {};
  return {Error::New(st.error_message()), st.error_code()};
}

CtdClient::CtdClient(std::shared_ptr<grpc::Channel> ch, std::chrono::milliseconds callTimeout)
    : callTimeout(callTimeout),
      channel(ch),
      containers(ctdapi::containers::Containers::NewStub(ch)),
      content(ctdapi::content::Content::NewStub(ch)),
      diff(ctdapi::diff::Diff::NewStub(ch)),
      images(ctdapi::images::Images::NewStub(ch)),
      leases(ctdapi::leases::Leases::NewStub(ch)),
      snapshots(ctdapi::snapshots::Snapshots::NewStub(ch)),
      tasks(ctdapi::tasks::Tasks::NewStub(ch)),
      version(ctdapi::version::Version::NewStub(ch)) {}

std::unique_ptr<grpc::ClientContext> CtdClient::ctx(const std::string& lease) const {
  return ctxFor(callTimeout, lease);
}

std::unique_ptr<grpc::ClientContext> CtdClient::ctxFor(std::chrono::milliseconds bound,
                                                       const std::string& lease) const {
  auto c = std::make_unique<grpc::ClientContext>();
  c->AddMetadata("containerd-namespace", kContainerdNamespace);
  if (!lease.empty()) c->AddMetadata("containerd-lease", lease);
  if (bound.count() > 0) c->set_deadline(std::chrono::system_clock::now() + bound);
  return c;
}

std::unique_ptr<CtdClient> DialContainerd(const std::string& socket, std::chrono::milliseconds callTimeout) {
  grpc::ChannelArguments args;
  // Content reads and writes move blobs in large pieces.
  args.SetMaxReceiveMessageSize(16 << 20);
  args.SetMaxSendMessageSize(16 << 20);
  auto ch = grpc::CreateCustomChannel("unix://" + socket, grpc::InsecureChannelCredentials(), args);
  return std::make_unique<CtdClient>(ch, callTimeout);
}

}  // namespace qv::container
