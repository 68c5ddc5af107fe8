/*
 * Sums the kernel's per-processor tick counters over the processors in the affinity mask, and
 * turns two such readings into a stolen share. The counters only grow, so a single reading means
 * little by itself.
 */
#include "stolen_time.h"

#include <sched.h>

#include <fstream>
#include <sstream>
#include <string>

namespace vantorel::bench {

CpuTicks read_cpu_ticks() {
    CpuTicks t;
    cpu_set_t mask;
    CPU_ZERO(&mask);
    // Pid 0 asks for the calling thread's mask.
    if (sched_getaffinity(0, sizeof mask, &mask) != 0) return t;
    std::ifstream in("/proc/stat");
    std::string line;
    while (std::getline(in, line)) {
        // "cpuN user nice system idle iowait irq softirq steal ..."; the first line, "cpu",
        // is the sum over all processors.
        if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] < '0' || line[3] > '9')
            continue;
        // Dropping "cpu" leaves the processor number as the first field.
        std::istringstream fields(line.substr(3));
        int cpu = -1;
        uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0,
                 steal = 0;
        fields >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
        // The range test must precede CPU_ISSET.
        if (!fields || cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &mask)) continue;
        t.busy += user + nice + system + irq + softirq;
        t.stolen += steal;
    }
    return t;
}

// 90 busy and 10 stolen ticks give 0.1. The differences are unsigned, so `before` must be the
// earlier reading.
double stolen_share(const CpuTicks& before, const CpuTicks& after) {
    const uint64_t busy = after.busy - before.busy, stolen = after.stolen - before.stolen;
    return busy + stolen == 0 ? 0.0
                              : static_cast<double>(stolen) / static_cast<double>(busy + stolen);
}

}  // namespace vantorel::bench
