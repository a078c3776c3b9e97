// The road table as the direct local links see it: a live link becomes its
// peer's road (its engine call), and the table opens links through LanLink
// when a send wants one. The shell's wiring makes one of each per chat
// stack.
#pragma once

#include <memory>

#include "core/local/lan_link.h"
#include "core/roads/roads.h"

namespace ostrelid::lan {

class RoadLinks final : public LinkRoads {
 public:
  explicit RoadLinks(std::shared_ptr<roads::Roads> roads) : roads_(std::move(roads)) {}

  void set_link(const std::string& peer, const std::shared_ptr<LinkCall>& call) override;
  void clear_link(const std::string& peer, const std::shared_ptr<LinkCall>& call) override;
  std::optional<std::int64_t> last_sent(const std::string& peer) override;

 private:
  const std::shared_ptr<roads::Roads> roads_;
};

// link_opener: an opener for Roads::set_opener that dials the peer through
// the LanLink (not kept alive by it); nothing for a key that is not a
// fingerprint or a peer that cannot be linked now.
roads::Roads::Opener link_opener(std::weak_ptr<LanLink> links, std::weak_ptr<roads::Roads> roads);

}  // namespace ostrelid::lan
