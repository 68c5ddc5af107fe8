// `BM25Stats`: the corpus figures one keyword search needs, taken from the keyword cache or
// computed on the fly for the query's tokens. A plain value; built and read by one search.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace vantorel::search {

struct BM25Stats {
    double doc_count = 0.0;  // number of chunks
    double avg_len = 1.0;    // mean chunk length in whitespace-separated words; 1.0 for none
    // For the query's tokens only: how many chunks hold each; tokens in no chunk are absent.
    std::unordered_map<std::string, uint64_t> doc_freq;
};

}  // namespace vantorel::search
