// What an end-to-end start finds on disk when a test prepares it: the text and image-text
// models in the model cache the way a finished download leaves them (so a start loads them
// with no network), and the key of a data folder that a start without a keyring made. Test
// threads only.
#pragma once

#include <filesystem>

#include "security/database_key.h"

namespace vantorel::testing {

// A BERT encoder as wide as the text vector store but one layer deep, with fixed
// pseudo-random weights and the small test vocabulary, under the default text model's name.
void cache_text_embedder(const std::filesystem::path& models);

// The image-text model at its published shapes (the product builds it at that fixed
// configuration) with all-zero weights, and the small test vocabulary.
void cache_image_text_embedder(const std::filesystem::path& models);

// The tiny Qwen2 model with an 8192-token context, random weights, in the place of the
// language model the "balanced" profile loads (its GGUF file and its tokenizer repository).
void cache_chat_model(const std::filesystem::path& models);

// The database key of a data folder, read from its key file (made there when there is none
// and no database yet).
DatabaseKey folder_key(const std::filesystem::path& app_dir);

}  // namespace vantorel::testing
