// `vantorel-dev update serve` run in the background for the update tests and benchmarks:
// started from the given tool with its arguments, its first output line (the feed's JSON
// description) read, and stopped with SIGTERM when the object goes. One thread uses an
// instance.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vantorel::testing {

class ServedFeed {
  public:
    ServedFeed(const std::string& tool, const std::vector<std::string>& args);
    ~ServedFeed() { (void)stop(); }
    ServedFeed(const ServedFeed&) = delete;
    ServedFeed& operator=(const ServedFeed&) = delete;

    const std::string& first_line() const { return first_line_; }
    // SIGTERM, then the exit status (-1 when it did not exit normally).
    int stop();

  private:
    pid_t pid_ = -1;
    std::string first_line_;
};

}  // namespace vantorel::testing
