#pragma once
// Clipboard copy with timed clearing (namespace clipboard). The text goes to an external
// clipboard program on its standard input: xclip, xsel or wl-copy, the first that works.
//
// Error texts: "no clipboard tool found (install xclip, xsel, or wl-copy)", "<tool> write failed: {}"
// and "<tool> failed: {}" (tool xclip, xsel or wl-copy, braces the OS error text), and
// "clipboard clear could not be scheduled: {}".
//
// Programs are started without a shell, with every other descriptor of this process closed in
// them: xclip and xsel stay running to serve the selection and must hold neither another copy's
// pipe nor the vault's files. SIGPIPE never ends the process.
#include <chrono>
#include <functional>
#include <string_view>

#include "core/platform.hpp"
#include "core/tools/text_result.hpp"

namespace vault_core::clipboard {

using Delay = std::chrono::nanoseconds;
using CopyOperation = std::function<TextStatus(std::string_view)>;
using ClearOperation = std::function<TextStatus()>;

// Tries "xclip -selection clipboard", "xsel --clipboard --input", then "wl-copy", each found on
// PATH, writing the text exactly (no newline added) and waiting for the program. A program that
// cannot start, exits non-zero, or exits without reading its input is skipped. Any thread.
TextStatus copy_linux(std::string_view text);
TextStatus copy_to_clipboard(std::string_view text);
// copy_to_clipboard of the empty text.
TextStatus clear_clipboard();

// Copies now; on success starts a detached thread that owns `clear` and the delay (never the
// text) and runs `clear` once after the delay, ignoring its outcome. Each call schedules its own
// clear; none cancels another. A clear still pending when the process exits normally (exit or
// return from main) runs then. If the thread cannot start, the clear runs at once and the call
// fails.
TextStatus copy_and_clear_with(std::string_view text, Delay delay, const CopyOperation& copy, ClearOperation clear);
TextStatus copy_and_clear(std::string_view text, Delay delay);
// The secret is only borrowed for the call; the caller's copy wipes itself.
TextStatus copy_secret_and_clear(const platform::SecureBytes& secret, Delay delay);

}  // namespace vault_core::clipboard
