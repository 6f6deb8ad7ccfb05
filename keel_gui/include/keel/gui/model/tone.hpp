#pragma once

namespace keel::gui::model {

/// The colour level of a state text or a page mark.
enum class Tone { Ok, Info, Warning, Error, Muted };

}  // namespace keel::gui::model
