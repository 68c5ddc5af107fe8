// The single-instance rule: the first process holds a lock file and listens on a Unix socket
// in the user's runtime folder; a later launch connects, hands over its arguments and working
// folder as one JSON line, and exits. Only peers of the same user are heard (checked with the
// socket's peer credentials). The listener runs on its own thread and calls the handler
// there; the object is owned by the application and is destroyed on exit.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/result.h"
#include "core/unique_fd.h"

namespace vantorel {

struct InstanceMessage {
    std::vector<std::string> args;
    std::string cwd;
};

class SingleInstance {
  public:
    using Handler = std::function<void(const InstanceMessage&)>;

    // The folder that holds the lock and the socket: $XDG_RUNTIME_DIR/vantorel, or
    // /tmp/vantorel-<uid> when there is no runtime folder; created 0700 and checked to
    // belong to this user.
    static Result<std::filesystem::path> default_folder();

    // Either becomes the primary instance (listening, calling `handler` for each hand-off)
    // or, when another instance holds the lock, sends `message` to it (nothing without one)
    // and reports that.
    struct Primary {
        std::unique_ptr<SingleInstance> instance;
    };
    struct HandedOff {};
    static Result<std::variant<Primary, HandedOff>> acquire(
        const std::filesystem::path& folder, const std::optional<InstanceMessage>& message,
        Handler handler);

    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    const std::filesystem::path& socket_path() const { return socket_path_; }

  private:
    SingleInstance(UniqueFd lock, UniqueFd listener, std::filesystem::path socket_path,
                   Handler handler);
    void serve();

    UniqueFd lock_;      // flock held for the life of the primary
    UniqueFd listener_;  // listening socket
    UniqueFd wake_;      // eventfd that ends serve()
    const std::filesystem::path socket_path_;
    const Handler handler_;
    std::thread thread_;
};

}  // namespace vantorel
