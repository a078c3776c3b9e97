// Links of the scheme "qn": the one given at launch, kept for the interface
// until it asks, and the ones a second launch or the desktop hands over.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ostrelid::links {

// link_in skips the program path and answers the first argument that,
// trimmed of white space and then of double quotes, starts with "qn://" in
// any letter case; the trimmed text.
std::optional<std::string> link_in(const std::vector<std::string>& arguments);

// hidden_start says whether any argument, the program path included, is
// exactly "--hidden".
bool hidden_start(const std::vector<std::string>& arguments);

// url_form answers the link as a URL parser writes it back when the
// arguments are exactly the program path and one "qn" URL; none otherwise.
std::optional<std::string> single_url(const std::vector<std::string>& arguments);

// OpenedLink holds the launch link until the first take.
class OpenedLink {
 public:
  explicit OpenedLink(std::optional<std::string> link) : link_(std::move(link)) {}
  static std::shared_ptr<OpenedLink> from_launch(const std::vector<std::string>& arguments) {
    return std::make_shared<OpenedLink>(link_in(arguments));
  }
  std::optional<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(link_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> link_;
};

}  // namespace ostrelid::links
