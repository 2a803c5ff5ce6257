// Shared test helpers.
#include "testing/testing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace qv::testing {

struct LogCapture::State {
  mutable std::mutex mu;
  std::string text;
  log::Level level;
};

LogCapture::LogCapture() : state_(new State) {
  state_->level = log::GetLevel();
  State* s = state_;
  log::SetWriter([s](std::string_view t) {
    std::lock_guard lock(s->mu);
    s->text.append(t);
  });
}

LogCapture::~LogCapture() {
  log::SetWriter({});
  log::SetLevel(state_->level);
  delete state_;
}

std::string LogCapture::Text() const {
  std::lock_guard lock(state_->mu);
  return state_->text;
}

std::vector<std::string> LogCapture::Lines() const {
  std::vector<std::string> out;
  std::istringstream in(Text());
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/qvtest.XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void TempDir::Write(const std::string& rel, const std::string& content, int mode) const {
  std::filesystem::path p = std::filesystem::path(path_) / rel;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
  ::chmod(p.c_str(), static_cast<mode_t>(mode));
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string SourceDir() { return QV_SOURCE_DIR; }
std::string BinaryDir() { return QV_BINARY_DIR; }

}  // namespace qv::testing
