/*
 * Adapts calls between the links and the road table, which deals in engine calls rather than
 * LinkCall.
 */
#include "core/local/road_links.h"

namespace ostrelid::lan {

void RoadLinks::set_link(const std::string& peer, const std::shared_ptr<LinkCall>& call) {
  // A null call, or one without an engine call, leaves the table untouched.
  if (auto engine = call ? call->engine() : nullptr) roads_->set_link(peer, std::move(engine));
}

void RoadLinks::clear_link(const std::string& peer, const std::shared_ptr<LinkCall>& call) {
  if (auto engine = call ? call->engine() : nullptr) roads_->clear_link(peer, engine);
}

std::optional<std::int64_t> RoadLinks::last_sent(const std::string& peer) {
  return roads_->last_sent(peer);
}

roads::Roads::Opener link_opener(std::weak_ptr<LanLink> links, std::weak_ptr<roads::Roads> roads) {
  // Strong captures would close a cycle once the table stores this opener: table, opener, LanLink,
  // RoadLinks, table.
  return [links = std::move(links), roads = std::move(roads)](const std::string& peer) {
    auto lan = links.lock();
    auto fp = qn::identity::Fingerprint::from_hex(peer);
    if (!lan || !fp) return roads::SharedCall();
    auto table = roads.lock();
    // A table already gone counts as no live call.
    auto link = lan->open(*fp, table && table->in_call());
    return link ? link->engine() : roads::SharedCall();
  };
}

}  // namespace ostrelid::lan
