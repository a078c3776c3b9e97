// Reading what a window shows and pressing what a person presses, for tests
// that go through the page as its user does; and waiting for either.
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "desktop/e2e/desktop_lab.h"

namespace ostrelid::e2e {

// wait_until polls condition every 50 ms until it holds, up to ms.
inline bool wait_until(const std::function<bool()>& condition, int ms = 60000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// shown_text: the trimmed text of the first element matching css, or null.
inline nlohmann::json shown_text(WebDriver& page, const std::string& css) {
  return page.script("const e = document.querySelector(" + nlohmann::json(css).dump() +
                     "); return e ? e.textContent.trim() : null;");
}

// wait_shown waits until css matches something whose text contains text.
inline bool wait_shown(WebDriver& page, const std::string& css, const std::string& text = "",
                       int ms = 60000) {
  return page.wait_script("[...document.querySelectorAll(" + nlohmann::json(css).dump() +
                              ")].some(e => e.textContent.includes(" + nlohmann::json(text).dump() +
                              "))",
                          ms);
}

// wait_clock waits until css shows a clock ("m:ss") at seconds or more: a
// clock may have passed the very text by the time a busy run looks.
inline bool wait_clock(WebDriver& page, const std::string& css, int seconds, int ms = 60000) {
  return page.wait_script("(() => { const e = document.querySelector(" + nlohmann::json(css).dump() +
                              "); const m = e && /(\\d+):(\\d\\d)/.exec(e.textContent);"
                              " return !!m && m[1] * 60 + +m[2] >= " +
                              std::to_string(seconds) + "; })()",
                          ms);
}

// press waits for css to show, then clicks it.
inline bool press(WebDriver& page, const std::string& css, int ms = 60000) {
  return wait_shown(page, css, "", ms) && page.click(css);
}

// press_button waits for a button by its words (see click_button), then
// clicks it.
inline bool press_button(WebDriver& page, const std::string& text, const std::string& scope = "",
                         int ms = 60000) {
  return wait_until([&] { return page.click_button(text, scope); }, ms);
}

// count_commands counts every command the page asks from now on (until it
// reloads); asked answers how many of one name were asked.
inline void count_commands(WebDriver& page) {
  page.script(
      "window.__asked = window.__asked || []; if (!window.__counting) { window.__counting = true;"
      " const f = window.fetch; window.fetch = (u, o) => {"
      " window.__asked.push(String(u).split('/').pop()); return f(u, o); }; }");
}
inline int asked(WebDriver& page, const std::string& command_name) {
  return page
      .script("return window.__asked.filter(n => n === " + nlohmann::json(command_name).dump() +
              ").length;")
      .get<int>();
}

}  // namespace ostrelid::e2e
