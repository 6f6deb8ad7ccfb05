/*
 * Runs pages in an ImGui context without window or renderer and feeds them pointer, wheel and
 * time. The input methods set fields that frame() copies into ImGui's IO before it draws, and the
 * widgets drawn are recorded in log_. click() and missing_glyphs() work from that record, so a
 * frame has to be drawn before either finds anything.
 */
#include "keel/gui/testing/page_harness.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <cstdio>

#include "keel/gui/fonts/fonts.hpp"
#include "keel/gui/pages/palette.hpp"

namespace keel::gui::testing {

PageHarness::PageHarness() : PageHarness(Options{}) {}

// styled_dark_ starts as the opposite of dark_, so the first frame applies the palette whichever
// theme was chosen.
PageHarness::PageHarness(Options options)
    : context_(ImGui::CreateContext()),
      options_(options),
      dark_(options.dark),
      styled_dark_(!options.dark) {
  fonts::ScopedContext current(context_);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.DisplaySize = options.size;
  fonts_ = std::make_unique<fonts::ImGuiFonts>(context_, std::function<void()>{}, fonts::kBodyPx,
                                               fonts::window_font_sizes());
  // The window's fonts as it builds them, the script fallback included.
  fonts_->set_fonts(
      fonts::ui_font_definitions(fonts::read_script_fallback(fonts::script_fallback_candidates())));
  fonts_->before_frame();
  // No renderer: the pixels are made so the atlas counts as built, and never uploaded.
  unsigned char* pixels = nullptr;
  int w = 0;
  int h = 0;
  io.Fonts->GetTexDataAsAlpha8(&pixels, &w, &h);
}

PageHarness::~PageHarness() {
  // The fonts were made for this context, so they go before it.
  fonts_.reset();
  ImGui::DestroyContext(context_);
}

// Returns a reference to log_, which the next frame clears and fills again.
const panels::WidgetLog& PageHarness::frame(const Draw& draw) {
  fonts::ScopedContext current(context_);
  ImGuiIO& io = ImGui::GetIO();
  if (styled_dark_ != dark_) {
    panels::apply_palette(ImGui::GetStyle(), dark_);
    styled_dark_ = dark_;
  }
  io.DisplaySize = options_.size;
  // Time passed to advance() is spent on one frame: after advance(500) this frame lasts
  // kFrameStepMs + 500 milliseconds, given to ImGui in seconds, and the next one is back to the
  // plain step.
  io.DeltaTime = (kFrameStepMs + extra_ms_) / 1000.0f;
  extra_ms_ = 0.0f;
  io.MousePos = pointer_;
  io.MouseDown[0] = pressed_;
  io.MouseWheel = wheel_;
  wheel_ = 0.0f;
  log_.clear();
  ImGui::NewFrame();
  ImGui::SetNextWindowPos({0.0f, 0.0f});
  ImGui::SetNextWindowSize(options_.size);
  ImGui::Begin(
      "harness", nullptr,
      ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings);
  panels::Ui ui(dark_, fonts_.get(), &log_);
  draw(ui);
  ImGui::End();
  ImGui::Render();
  return log_;
}

// With n at 0 or below nothing is drawn and the previous log comes back.
const panels::WidgetLog& PageHarness::frames(int n, const Draw& draw) {
  for (int i = 0; i < n; ++i) frame(draw);
  return log_;
}

void PageHarness::point_at(ImVec2 at) { pointer_ = at; }

void PageHarness::press(ImVec2 at, const Draw& draw) {
  pointer_ = at;
  pressed_ = true;
  frame(draw);
}

void PageHarness::release(const Draw& draw) {
  pressed_ = false;
  frame(draw);
}

void PageHarness::scroll_at(ImVec2 at, float lines, const Draw& draw) {
  pointer_ = at;
  wheel_ = lines;
  frame(draw);
}

// ImGui sees a click as a change between frames, so the button is down in one frame and up in the
// next.
void PageHarness::click_at(ImVec2 at, const Draw& draw) {
  press(at, draw);
  release(draw);
}

// Finds the label in the last frame's log. The centre is taken before press() draws, since that
// frame clears the log target points into.
bool PageHarness::click(std::string_view label, const Draw& draw) {
  const panels::WidgetRecord* target = log_.find(label);
  if (target == nullptr) return false;
  click_at(target->centre(), draw);
  return true;
}

void PageHarness::advance(std::chrono::milliseconds by) {
  extra_ms_ += static_cast<float>(by.count());
}

void PageHarness::set_dark(bool dark) { dark_ = dark; }

// Checks the last frame's labels against the font each was drawn with, and gives one line for each
// missing character, repeats included.
std::vector<std::string> PageHarness::missing_glyphs() const {
  fonts::ScopedContext current(context_);
  std::vector<std::string> out;
  const ImFont* regular = fonts_->font(fonts::kProportional);
  const ImFont* strong = fonts_->font(fonts::kHeading);
  for (const auto& w : log_.widgets) {
    const ImFont* font = w.strong ? strong : regular;
    const char* p = w.label.c_str();
    const char* end = p + w.label.size();
    while (p < end) {
      unsigned int c = 0;
      const int n = ImTextCharFromUtf8(&c, p, end);
      // No bytes consumed means the text ended; without this the loop would not advance.
      if (n <= 0) break;
      p += n;
      if (c == '\n' || c == '\t') continue;
      if (font == nullptr || font->FindGlyphNoFallback(static_cast<ImWchar>(c)) == nullptr) {
        char code[16];
        // At least four digits: 0xE9 becomes U+00E9, while 0x1F600 keeps its five.
        std::snprintf(code, sizeof code, "U+%04X", c);
        out.push_back(std::string(code) + " in \"" + w.label + "\"");
      }
    }
  }
  return out;
}

}  // namespace keel::gui::testing
