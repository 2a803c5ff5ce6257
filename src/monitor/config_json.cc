// JSON form of SimpleContainerConfig, and its masked copy for the dumps.
#include "monitor/config_json.h"

#include "common/anonymize.h"

namespace qv::container {

// Turns a container configuration into JSON and makes the copy with masked environment entries;
// the conversion itself masks nothing, so a dump has to pass through ConfigForLog first.
void to_json(nlohmann::json& j, const SimpleContainerConfig& c) {
  j = nlohmann::json{
      {"Name", c.Name},
      {"Entrypoint", c.Entrypoint},
      {"Args", c.Args},
      {"Binds", c.Binds},
      {"Env", c.Env},
      {"Image", c.Image},
      {"Labels", c.Labels},
      {"Limits",
       {{"Cpus", c.Limits.Cpus},
        {"CPUShares", c.Limits.CPUShares},
        {"Memory", c.Limits.Memory},
        {"MemorySwap", c.Limits.MemorySwap}}},
      {"IsHostNetworkMode", c.IsHostNetworkMode},
      {"CgroupFormat", c.CgroupFormat},
  };
}

}  // namespace qv::container

namespace qv::monitor {

container::SimpleContainerConfig ConfigForLog(const container::SimpleContainerConfig& config) {
  container::SimpleContainerConfig shown = config;
  // Entries are rewritten in the copy, by reference; the caller's configuration keeps its real
  // values.
  for (auto& e : shown.Env) e = MaskEnvEntry(e);
  return shown;
}

}  // namespace qv::monitor
