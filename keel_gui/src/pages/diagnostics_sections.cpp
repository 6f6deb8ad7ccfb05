/*
 * Draws the contents of the diagnostics cards and turns the reports behind them into words.
 * Helpers such as firewall_facts, job_counts_text and log_text take data and return strings
 * without touching the UI, and the section functions print the result. Reports that may not have
 * arrived come in as optionals; a section then says so or leaves the results out, but keeps its
 * heading. User actions leave as commands appended to the caller's vector.
 */
#include <imgui.h>

#include <algorithm>

#include "keel/gui/format/format.hpp"
#include "keel/gui/pages/diagnostics.hpp"
#include "keel/gui/pages/widgets.hpp"

namespace keel::gui::panels {

namespace {

using server::diagnostics::FirewallVerdict;
using Verdict = FirewallVerdict::Kind;

TextStyle weak_text() {
  TextStyle s;
  s.weak = true;
  return s;
}

// What the firewall check found for one port, as the end of a sentence.
std::string verdict_text(const FirewallVerdict& verdict, std::string_view what) {
  switch (verdict.kind) {
    case Verdict::Allowed:
      return "the firewall lets " + std::string(what) + " in.";
    case Verdict::OtherProfiles:
      return "the firewall lets " + std::string(what) + " in only on another kind of network.";
    case Verdict::NoRule:
      return "no firewall rule lets " + std::string(what) + " in.";
    case Verdict::Blocked:
      return "a firewall rule blocks " + std::string(what) + ".";
    // Here the verdict's own text is the whole answer, so the port description is not used; only
    // the full stop is added below.
    case Verdict::Unreadable:
      break;
  }
  return verdict.text + ".";
}

// One failed check is enough. Skipped checks do not count, and a report without checks has not
// failed.
bool failed(const selftest::SelfTestReport& report) {
  return std::any_of(report.checks.begin(), report.checks.end(), [](const selftest::Check& c) {
    return c.outcome == selftest::CheckOutcome::Fail;
  });
}

model::Tone outcome_tone(selftest::CheckOutcome outcome) noexcept {
  switch (outcome) {
    case selftest::CheckOutcome::Pass:
      return model::Tone::Ok;
    case selftest::CheckOutcome::Fail:
      return model::Tone::Error;
    // Leaves the switch for the muted tone, so a skipped check looks neither good nor bad.
    case selftest::CheckOutcome::Skipped:
      break;
  }
  return model::Tone::Muted;
}

// Fills the table that self_test_section has opened, and relies on its three columns: name,
// detail, outcome.
void self_test_rows(Ui& ui, const selftest::SelfTestReport& report) {
  for (const auto& check : report.checks) {
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    ui.label(check.name);
    ImGui::TableNextColumn();
    ui.label(check.detail, weak_text());
    ImGui::TableNextColumn();
    badge(ui, selftest::outcome_text(check.outcome), outcome_tone(check.outcome));
  }
}

}  // namespace

// Gives two or three lines: the listener first, then the server's port, then Bonjour if its
// verdict differs from the server's. With no report the second line says that the check has not
// run.
std::vector<std::string> firewall_facts(
    const std::optional<boost::asio::ip::tcp::endpoint>& listener,
    const std::optional<server::diagnostics::FirewallReport>& report) {
  std::vector<std::string> out;
  // The missing listener must be ruled out first, since the next test reads its address.
  if (!listener) {
    out.emplace_back("On this PC: the plain HTTP listener is not listening.");
  } else if (listener->address().is_loopback()) {
    out.push_back("On this PC: the plain HTTP listener takes connections from this PC only, at " +
                  listener_text(listener) + ".");
  } else {
    out.push_back("On this PC: the plain HTTP listener is at " + listener_text(listener) + ".");
  }
  if (!report) {
    out.emplace_back("Firewall check: not run yet.");
    return out;
  }
  out.push_back("Firewall check: " + verdict_text(report->server, "the server's port"));
  // One line when both ports got the same answer (the check could not run at all).
  if (report->mdns != report->server) {
    out.push_back("Firewall check for Bonjour: " +
                  verdict_text(report->mdns, "Bonjour discovery (UDP 5353)"));
  }
  return out;
}

void firewall_buttons(Ui& ui, const tasks::DesktopSettings& settings,
                      std::vector<UiCommand>& commands) {
  // A button that could only fail is not offered.
  if (settings.firewall && primary_button(ui, true, "Open Firewall Settings")) {
    commands.emplace_back(cmd::OpenUrl{std::string(kFirewallSettingsUrl)});
  }
  if (settings.local_network) {
    // Joins the line only if the firewall button may be on it; otherwise this button would land
    // beside whatever was drawn before.
    if (settings.firewall) ImGui::SameLine();
    if (ui.button("Open Local Network Settings")) {
      commands.emplace_back(cmd::OpenUrl{std::string(kLocalNetworkSettingsUrl)});
    }
  }
}

void firewall_section(Ui& ui, const model::AppModel& model, std::vector<UiCommand>& commands) {
  sub_heading(ui, "macOS firewall and local network");
  TextStyle wrapped;
  wrapped.wrap = true;
  ui.label(
      "macOS asks per app, not per port. The first time Vorelan Server accepts a connection it "
      "asks whether to allow incoming connections; that permission covers the headset and "
      "Bonjour discovery on the local network. If the prompt was answered No, or the headset "
      "cannot find this server, allow it again here.",
      wrapped);
  ui.space(6.0f);
  firewall_buttons(ui, model.desktop_settings, commands);
  note_text(ui,
            "Firewall: System Settings > Network > Firewall > Options. Bonjour discovery also "
            "needs Privacy & Security > Local Network.");
  ui.space(4.0f);
  // Worked out anew on each draw, so the lines follow the address and the report as soon as the
  // model changes.
  for (const auto& fact : firewall_facts(model.server.address, model.firewall)) {
    note_text(ui, fact);
  }
}

void problems_section(Ui& ui, std::span<const std::string> problems) {
  sub_heading(ui, "Problems");
  for (const auto& problem : problems) tinted_label(ui, ui.palette().warning, problem);
}

void self_test_row(Ui& ui, const std::optional<selftest::SelfTestReport>& report, bool running,
                   std::vector<UiCommand>& commands) {
  if (ui.button(running ? "Testing..." : "Run the self-test", !running)) {
    commands.emplace_back(cmd::RunSelfTest{});
  }
  // Does not depend on running, so the last result stays beside the button during a new run for as
  // long as the model holds it.
  if (report) {
    ImGui::SameLine();
    badge(ui, report->summary(), failed(*report) ? model::Tone::Error : model::Tone::Ok);
  }
}

void self_test_section(Ui& ui, const std::optional<selftest::SelfTestReport>& report, bool running,
                       std::vector<UiCommand>& commands) {
  sub_heading(ui, "Self-test");
  self_test_row(ui, report, running, commands);
  note_text(ui,
            "Asks this Mac's own server a question over the loopback address and checks the "
            "folders it writes to.");
  // Without a report only the heading, the button and the note are drawn; the table code below
  // reads the report.
  if (!report) return;
  ui.space(4.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, {6.0f, 2.5f});
  const bool open =
      ImGui::BeginTable("self-test", 3, ImGuiTableFlags_SizingFixedFit | ImGuiTableFlags_RowBg);
  ImGui::PopStyleVar();
  if (!open) return;
  self_test_rows(ui, *report);
  ImGui::EndTable();
}

// Running jobs are counted from their list, but queued ones come from queued_total, so the number
// does not depend on how many queued entries the snapshot lists. Example: "2 running, 5 queued
// (paused)".
std::string job_counts_text(const core::library::JobsSnapshot& jobs) {
  std::string text = std::to_string(jobs.running.size()) + " running, " +
                     std::to_string(jobs.queued_total) + " queued";
  if (jobs.paused) text += " (paused)";
  return text;
}

void job_controls(Ui& ui, const core::library::JobsSnapshot& jobs,
                  std::vector<UiCommand>& commands) {
  if (ui.button(jobs.paused ? "Resume" : "Pause all")) {
    // Carries the state that is wanted, not a toggle: with paused false the command holds true.
    commands.emplace_back(cmd::PauseJobs{!jobs.paused});
  }
  if (!jobs.failures.empty()) {
    ImGui::SameLine();
    if (ui.button("Retry failed jobs")) commands.emplace_back(cmd::RetryFailedJobs{});
  }
  ImGui::SameLine();
  // Lowers the text to line up with the captions of the framed buttons beside it.
  ImGui::AlignTextToFramePadding();
  ui.label(job_counts_text(jobs), weak_text());
}

void cache_section(Ui& ui, const std::optional<jobs::cache::CacheUsage>& usage, bool& confirm,
                   std::vector<UiCommand>& commands) {
  sub_heading(ui, "Cache");
  if (usage) {
    const auto shown = format::format_usage(usage->total_bytes, usage->limit);
    // Only the bar's fill is held to 0 to 1; the text over it is shown as format_usage made it.
    ImGui::ProgressBar(std::clamp(shown.fraction, 0.0f, 1.0f), {360.0f, 0.0f}, shown.text.c_str());
    // The bar is drawn by ImGui directly, so the item is reported to ui by hand.
    ui.record_item("progress", shown.text, true);
    note_text(ui,
              "Thumbnails and the sound of titles whose audio the headset cannot decode. The "
              "oldest sound files go first when the limit is reached.");
  }
  // Outside the test for usage, so the folder can be opened and the cache cleared before its size
  // is known.
  cache_buttons(ui, commands, confirm);
}

// Puts line breaks between lines but none after the last: "a" and "b" give "a\nb", and no lines
// give an empty string.
std::string log_text(std::span<const std::string> lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

void log_section(Ui& ui, std::span<const std::string> lines, std::vector<UiCommand>& commands) {
  const ImVec2 start = ImGui::GetCursorScreenPos();
  sub_heading(ui, "Log");
  const float heading_bottom = ui.item_max().y;
  ImGui::SameLine();
  align_right(ui, button_width("Copy log"));
  ImGui::SetCursorScreenPos({ImGui::GetCursorScreenPos().x, start.y});
  // The whole log is joined only on a click, not on each draw.
  if (ui.button("Copy log", true, true)) commands.emplace_back(cmd::CopyText{log_text(lines)});
  ImGui::SetCursorScreenPos({start.x, std::max(heading_bottom, ui.item_max().y)});
  ImGui::Dummy({0.0f, 0.0f});
  if (lines.empty()) {
    ui.label("Nothing logged yet.", weak_text());
    return;
  }
  TextStyle small;
  small.role = TextStyle::Role::Small;
  // Height of one row including the gap to the next. The clipper below is given the same figure,
  // so each entry has to take exactly one row of this text size; a taller row would put the scroll
  // position out of step.
  const float line_height = ui.text_size("Ag", small).y + ImGui::GetStyle().ItemSpacing.y;
  // As high as its lines, up to 220. With rows of 18 and a padding of 8, 10 lines need 10 * 18 +
  // 16 = 196 and fit, while 20 lines need 376 and scroll within 220.
  const float content =
      line_height * static_cast<float>(lines.size()) + ImGui::GetStyle().WindowPadding.y * 2.0f;
  if (ImGui::BeginChild("log-scroll", {ui.avail_width(), std::min(220.0f, content)})) {
    // Read before the lines are added: at the end, the newest line stays in view.
    const bool at_end = ImGui::GetScrollY() >= ImGui::GetScrollMaxY();
    ImGuiListClipper clipper;
    // Only the rows in view are drawn, so a long log costs about as much per frame as a short one.
    clipper.Begin(static_cast<int>(lines.size()), line_height);
    while (clipper.Step()) {
      for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
        ui.label(lines[static_cast<std::size_t>(i)], small);
      }
    }
    // Runs after the clipper has finished, when the cursor is past the last line; 1.0 aligns that
    // point with the bottom edge. A log that fits has a maximum scroll of 0 and so counts as being
    // at the end.
    if (at_end) ImGui::SetScrollHereY(1.0f);
  }
  ImGui::EndChild();
}

}  // namespace keel::gui::panels
