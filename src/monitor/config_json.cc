// JSON form of SimpleContainerConfig.
#include "monitor/config_json.h"

namespace qv::container {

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
