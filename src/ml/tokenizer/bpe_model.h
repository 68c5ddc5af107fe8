// The BPE model: a piece starts as single characters (or byte tokens when a character is
// not in the vocabulary and byte fallback is on) and the ranked merges are applied, lowest
// rank first and leftmost first among equals. Handles continuing-subword prefixes and
// end-of-word suffixes. Immutable apart from a word cache behind its own lock; safe from any
// thread.
#pragma once

#include <mutex>
#include <unordered_map>
#include <vector>

#include "ml/tokenizer/tokenizer_model.h"

namespace vantorel::ml {

class BpeModel final : public VocabModel {
  public:
    static Result<std::unique_ptr<const TokenizerModel>> parse(const Json& j);

    Result<std::vector<Token>> tokenize(std::string_view piece) const override;

  private:
    struct Symbol {
        uint32_t id;
        size_t len;  // bytes of the piece it covers
        ptrdiff_t prev;
        ptrdiff_t next;
    };
    struct MergeTarget {
        uint32_t rank;
        uint32_t new_id;
    };
    static uint64_t pair_key(uint32_t a, uint32_t b) { return uint64_t{a} << 32 | b; }

    // The merges by the pair of ids they join: open addressing with linear probing, at most
    // half full, so that a vocabulary's worth of merges costs no allocation per merge.
    class MergeTable {
      public:
        void reserve(size_t merges);
        // A pair listed again takes its later rank.
        void insert_or_assign(uint64_t key, MergeTarget target);
        const MergeTarget* find(uint64_t key) const;

      private:
        struct Slot {
            uint64_t key_plus_one = 0;  // 0: empty
            MergeTarget target{};
        };
        size_t home(uint64_t key) const;
        std::vector<Slot> slots_;
        int shift_ = 64;  // 64 - log2 of the table size
    };

    Result<std::vector<Symbol>> initial_symbols(std::string_view piece) const;
    void merge_all(std::vector<Symbol>& symbols) const;

    MergeTable merges_;
    std::optional<std::string> unk_token_;
    std::string prefix_;
    std::string suffix_;
    bool fuse_unk_ = false;
    bool byte_fallback_ = false;
    bool ignore_merges_ = false;

    // Words already merged; bounded, cleared when full.
    static constexpr size_t kCacheCapacity = 10000;
    mutable std::mutex cache_mutex_;
    mutable std::unordered_map<std::string, std::vector<Token>> cache_;  // guarded by cache_mutex_
};

}  // namespace vantorel::ml
