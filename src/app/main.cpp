#include <curl/curl.h>

#include "app/entry.h"

namespace {
// libcurl's process-wide set-up, done before any thread can start a request.
struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  ~CurlGlobal() { curl_global_cleanup(); }
  CurlGlobal(const CurlGlobal&) = delete;
  CurlGlobal& operator=(const CurlGlobal&) = delete;
};
}  // namespace

int main(int argc, char** argv) {
  const CurlGlobal curl;
  return qvlf::run(argc, argv);
}
