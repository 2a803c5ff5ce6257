// The "/images/" handler.
#include "servlet/handler_images.h"

#include "common/gofmt.h"
#include "common/log.h"

namespace qv::servlet {
namespace {

// Serves two operations under the handler's path, listing images and pulling one, through a
// container handler that may arrive after construction. Routing looks at the raw URI remainder,
// and the query is parsed only once a pull has been recognised. Parsing splits the query before
// unescaping, so an escaped separator stays inside its value. Each operation takes its own shared
// pointer to the container handler, so a replacement during a pull does not disturb it.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c != '%') {
      out += c;
    } else {
      // The length test comes first, so a cut-off escape such as "%4" at the end is rejected
      // without reading past the view.
      if (i + 2 >= s.size() || unhex(s[i + 1]) < 0 || unhex(s[i + 2]) < 0) {
        return {"", Error::Format("invalid URL escape {}", Quote(s.substr(i, 3)))};
      }
      // For "%2F" this is 2 << 4 | 15 = 47, the character '/'.
      out += static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      i += 2;
    }
  }
  return {out, {}};
}

class ImagesHandlerImpl : public CoreHandler<ImagesHandler> {
 public:
  ImagesHandlerImpl(const std::string& version, const std::string& uri, std::shared_ptr<container::Handler> ch)
      : CoreHandler(version, uri) {
    ch_.Set(std::move(ch));
  }

  void SetContainerHandler(std::shared_ptr<container::Handler> ch) override { ch_.Set(std::move(ch)); }

  void ServeHTTP(ResponseWriter& w, const Request& r) override {
    base_.addServerHeader(w);
    auto [rest, ok] = base_.getURIPath(r.requestURI);
    if (!ok) {
      base_.sendNotAllowed(w, r);
    } else if (r.method == "GET" && rest == "json") {
      list(w);
    } else if (r.method == "POST" && HasPrefix(rest, "create?")) {
      // 7 is the length of "create?"; a POST to "create" without the question mark is refused.
      create(w, r, std::string_view(rest).substr(7));
    } else {
      base_.sendNotAllowed(w, r);
    }
  }

 private:
  void list(ResponseWriter& w) {
    std::shared_ptr<container::Handler> ch = ch_.Get();
    if (!ch) {
      base_.SendPlain(w, 503, kNotReady);
      return;
    }
    auto [images, err] = ch->ListImages();
    if (err) {
      base_.SendPlain(w, 500, err.message());
      return;
    }
    base_.SendPlain(w, 200, container::ImageInfoJSON(images));
  }

  void create(ResponseWriter& w, const Request& r, std::string_view query) {
    auto [values, err] = ParseQuery(query);
    // One malformed pair rejects the whole request, even though the other pairs were decoded.
    if (err) {
      log::WithError(err).Errorf("Could not parse {}", r.requestURI);
      base_.SendPlain(w, 400, err.message());
      return;
    }
    // An absent key and an empty value both give "", and the first of repeated values wins.
    auto first = [&](const char* key) {
      auto it = values.find(key);
      return it == values.end() || it->second.empty() ? std::string() : it->second.front();
    };
    std::string image = first("fromImage");
    if (image.empty()) {
      log::Errorf("Request {} missing fromImage param ", r.requestURI);
      base_.SendPlain(w, 400, "Must provide fromImage param");
      return;
    }
    std::string tag = first("tag");
    if (tag.empty()) tag = "latest";
    // Fetched after the parameters are checked, so a bad request gets 400 even while no container
    // handler is set.
    std::shared_ptr<container::Handler> ch = ch_.Get();
    if (!ch) {
      base_.SendPlain(w, 503, kNotReady);
      return;
    }
    // "fromImage=a/b" without a tag pulls "a/b:latest".
    auto [out, perr] = ch->PullImage(image + ":" + tag, "", "");
    if (perr) {
      log::WithError(perr).Error("REST: Error pulling image");
      base_.SendPlain(w, 500, perr.message());
      return;
    }
    base_.SendPlain(w, 200, out);
  }

  static constexpr std::string_view kNotReady = "Images not ready";

  Published<container::Handler> ch_;
};

}  // namespace

// Decodes what it can and returns it with the first error met, so callers must check the error
// even when values are present.
Result<QueryValues> ParseQuery(std::string_view query) {
  QueryValues values;
  Error first;
  while (!query.empty()) {
    size_t end = query.find_first_of("&;");
    std::string_view pair = query.substr(0, end);
    query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
    // Skips the gaps left by doubled or leading separators: "a=1&&b" gives a = "1" and b = "".
    if (pair.empty()) continue;
    // Only the first '=' splits, so "k=a=b" gives k the value "a=b".
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto key = QueryUnescape(k);
    if (key.err) {
      if (!first) first = key.err;
      continue;
    }
    auto val = QueryUnescape(v);
    if (val.err) {
      if (!first) first = val.err;
      continue;
    }
    values[key.value].push_back(std::move(val.value));
  }
  return {std::move(values), first};
}

std::unique_ptr<ImagesHandler> NewImagesHandler(const std::string& version, const std::string& uri,
                                                std::shared_ptr<container::Handler> ch) {
  return std::make_unique<ImagesHandlerImpl>(version, uri, std::move(ch));
}

}  // namespace qv::servlet
