/*
 * Supplies the labels, key and server list that the rest of the program reads through
 * deployment(). On its first call that function looks for a file named by the environment and
 * passes its text to overlay(), which copies the base, checks the members it reads and replaces
 * those that are present. One unusable member rejects the whole file, and deployment() then falls
 * back to builtin_deployment(). Both results are function-local statics, built once and handed out
 * by const reference. https_base() is the address check that the server list shares with the HTTP
 * client.
 */
#include "core/rendezvous/deployment.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace ostrelid::rendezvous {
namespace {

using nlohmann::json;

// The service's own values. The addresses are from the documentation ranges
// until the service has its own; a deployment replaces them through its file.
Deployment make_builtin() {
  Deployment d;
  d.labels.register_label = "ostrelid-register-self:";
  d.labels.mailbox_label = "ostrelid-mailbox-read:";
  d.fleet_key =
      "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAr/iRkMaiur1Wt9IQjNnRK/qlZk+FiFdHPDt0"
      "6Ft3Ii8hoZ+1G5eoWvjq4yGpsYFRrGvk+0C6m8qe7bUDuidFLnpGfowKXyIKmthamcycJPvN4HslFFDG"
      "ip+W9A4+1MJY7nOhIGnMb3iFGspLrqK8Vr7+/8ZFTB0GByejOaAARrW1zQAoxq9i2B1a9ao4w5r+SmdE"
      "R9ngR8xTCp9t56K+tD5n6FdSTPSkpGBAmm8mhbpzWGhizSl4skKA+tjQ+tIXqG4NKDw7IRHwZKuBae7j"
      "lBKvbLrRoLj/dKIiQXinUgb1uXH1qHq++xlZ0oVpmESlY2zr9AEv0qNBAUDH2nve0wIDAQAB";
  // The entry without a pin relies on libcurl's usual chain and name checks when an HttpClient is
  // made from it; the entries with bare addresses carry a pin, which takes the place of those
  // checks.
  d.servers = {
      {"https://rendezvous.ostrelid.example", std::nullopt, "eu"},
      {"https://192.0.2.10:8443",
       "5328b3afa7900b494750c97be5a7c20ff644bbe768a3768a34dd356070f83a4c", "eu"},
      {"https://198.51.100.10:8443",
       "077c97b6f878a643101d6752581706272b89dfa3ad7af8f7cb9641f3df1a6ad8", "us"},
  };
  return d;
}

// Where char is signed, bytes from 0x80 up are negative and fail the first comparison; where it is
// unsigned they fail the second. Empty text passes, so callers check the length themselves.
bool printable_ascii(std::string_view text) {
  for (char c : text) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

// A SHA-256 digest is 32 bytes, hence 64 digits. Upper-case digits are refused, not converted.
bool is_pin(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

qn::Result<std::string, std::string> label(const json& doc, const char* key, std::size_t size,
                                           const std::string& current) {
  // The lookup on a const json must not name a missing key, so absence is settled first. A member
  // that is present but null is not absent: it fails the string check below.
  if (!doc.contains(key)) return current;
  const json& v = doc[key];
  if (!v.is_string() || v.get_ref<const std::string&>().size() != size ||
      !printable_ascii(v.get_ref<const std::string&>())) {
    return qn::fail(std::string(key) + " must be " + std::to_string(size) + " ASCII characters");
  }
  return v.get<std::string>();
}

// The result replaces the base's list as a whole; nothing is merged. An empty array is refused, so
// an accepted file never leaves the program without servers, and the first bad entry fails the
// entire list.
qn::Result<std::vector<BuiltinServer>, std::string> servers(const json& v) {
  if (!v.is_array() || v.empty()) return qn::fail(std::string("servers must be a non-empty array"));
  std::vector<BuiltinServer> out;
  for (const json& e : v) {
    // The order of the tests matters: contains and the lookup need an object, and get_ref throws
    // on a value that is not a string.
    if (!e.is_object() || !e.contains("url") || !e["url"].is_string() ||
        !https_base(e["url"].get_ref<const std::string&>())) {
      return qn::fail(std::string("every server needs an https url"));
    }
    BuiltinServer s{e["url"].get<std::string>(), std::nullopt, ""};
    if (e.contains("certSha256")) {
      if (!e["certSha256"].is_string() || !is_pin(e["certSha256"].get_ref<const std::string&>())) {
        return qn::fail(std::string("certSha256 must be 64 lower-case hex digits"));
      }
      s.pin = e["certSha256"].get<std::string>();
    }
    // Unlike a bad pin, a region of the wrong type is no error; the region just stays empty.
    if (e.contains("region") && e["region"].is_string()) s.region = e["region"].get<std::string>();
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

bool https_base(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  return url.size() > kScheme.size() && url.substr(0, kScheme.size()) == kScheme &&
         url.find_first_of("/?#", kScheme.size()) != kScheme.size();
}

const Deployment& builtin_deployment() {
  static const Deployment d = make_builtin();
  return d;
}

qn::Result<Deployment, std::string> overlay(const Deployment& base, std::string_view text) {
  // With exceptions off, malformed text yields a discarded value instead of a throw.
  const json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return qn::fail(std::string("the deployment file is not a JSON object"));
  }
  // Changes go into a copy, so an early return on an error drops them all and leaves the base
  // untouched.
  Deployment d = base;
  auto reg = label(doc, "registerLabel", kRegisterLabelSize, base.labels.register_label);
  if (!reg) return qn::fail(reg.error());
  auto mail = label(doc, "mailboxLabel", kMailboxLabelSize, base.labels.mailbox_label);
  if (!mail) return qn::fail(mail.error());
  d.labels = {*reg, *mail};
  if (doc.contains("fleetKey")) {
    if (!doc["fleetKey"].is_string() || doc["fleetKey"].get_ref<const std::string&>().empty()) {
      return qn::fail(std::string("fleetKey must be a base64 public key"));
    }
    d.fleet_key = doc["fleetKey"].get<std::string>();
  }
  if (doc.contains("servers")) {
    auto list = servers(doc["servers"]);
    if (!list) return qn::fail(list.error());
    d.servers = std::move(*list);
  }
  return d;
}

const Deployment& deployment() {
  static const Deployment d = [] {
    const char* path = std::getenv(std::string(kDeploymentVariable).c_str());
    // A variable that is set but empty counts as unset.
    if (path == nullptr || *path == '\0') return builtin_deployment();
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // A file that did not open leaves the stream failed. Testing it here reports a read error;
    // otherwise the empty text would be reported as bad JSON.
    auto loaded = in ? overlay(builtin_deployment(), text.str())
                     : qn::Result<Deployment, std::string>(
                           qn::fail(std::string("the deployment file cannot be read")));
    if (!loaded) {
      std::fprintf(stderr, "ostrelid: %s (%s); the built-in servers stay in use\n",
                   loaded.error().c_str(), path);
      return builtin_deployment();
    }
    return std::move(*loaded);
  }();
  return d;
}

}  // namespace ostrelid::rendezvous
