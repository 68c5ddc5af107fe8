/*
 * Options register into one function-local list, built on first use so that static registrars may
 * run in any file order; readers get a sorted copy where equal orders keep registration order.
 */
#include "tools/vantorel-dev/cmd_session.h"

#include <algorithm>

namespace vantorel::dev {

namespace {

std::vector<CmdOption>& registered() {
    static std::vector<CmdOption> options;
    return options;
}

}  // namespace

CmdOptionRegistrar::CmdOptionRegistrar(CmdOption option) {
    registered().push_back(std::move(option));
}

std::vector<CmdOption> cmd_options() {
    std::vector<CmdOption> options = registered();
    std::stable_sort(options.begin(), options.end(),
                     [](const CmdOption& a, const CmdOption& b) { return a.order < b.order; });
    return options;
}

}  // namespace vantorel::dev
