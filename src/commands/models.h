// The model commands: what the models are and whether each is on disk, loaded and used here
// (status, information, loaded status, the hardware), the retries and the three text-embedder
// reloads (GPU switch, a custom model folder, back to the default), the language model's load
// commands, and the GPU runtime pack, which this platform never downloads. Registered once at
// start-up; the bodies run on the command pool and build models on the blocking pool through
// the application handle's constructors.
#pragma once

#include "commands/app_handle.h"
#include "commands/app_state.h"
#include "commands/command_table.h"
#include "commands/model_constructors.h"

namespace vantorel {

void add_models_commands(CommandTable& table);

// Puts a built text embedder where the system finds it: into the search engine (under its
// lock) and the model slot; when the stored vectors were made by a model of another identity,
// empties them and starts the text-vector heal. The boot loader installs its own the same way.
// Returns the embedder it replaced (empty parts where there was none), so that the caller
// chooses the thread that frees it.
[[nodiscard]] LoadedEmbedder install_text_embedder(AppState& state, const LoadedEmbedder& loaded);

}  // namespace vantorel
