// Random trees built through the loader's interface: the flattened form must have exactly
// the computed length, read back as the same tree, and reset must give everything back.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <string>
#include <vector>

#include "firmware/memory.h"
#include "devicetree/device_tree.h"
#include "tests/simfw/simfw.h"

namespace {

struct Expected {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> properties;
  std::vector<size_t> children;  // indexes into the node list, newest first
};

uint32_t Le32(const uint8_t *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

// Walks the flattened bytes against the model; traps on any difference.
void Check(const uint8_t *flat, size_t length, size_t &at, const std::vector<Expected> &nodes, size_t index) {
  const Expected &node = nodes[index];
  if (length - at < 8) __builtin_trap();
  if (Le32(flat + at) != node.properties.size() || Le32(flat + at + 4) != node.children.size()) __builtin_trap();
  at += 8;
  for (const auto &[name, value] : node.properties) {
    if (length - at < 36) __builtin_trap();
    if (std::strncmp(reinterpret_cast<const char *>(flat + at), name.c_str(), 32) != 0) __builtin_trap();
    if (Le32(flat + at + 32) != value.size()) __builtin_trap();
    at += 36;
    const size_t padded = (value.size() + 3) & ~size_t{3};
    if (length - at < padded) __builtin_trap();
    if (!value.empty() && std::memcmp(flat + at, value.data(), value.size()) != 0) __builtin_trap();
    for (size_t k = value.size(); k < padded; ++k)
      if (flat[at + k]) __builtin_trap();
    at += padded;
  }
  for (size_t child : node.children) Check(flat, length, at, nodes, child);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  simfw::Reset();
  FuzzedDataProvider in(data, size);
  if (DeviceTreeInitialize() != EFI_SUCCESS) return 0;
  std::vector<DeviceTreeNode *> handles = {DeviceTreeRoot()};
  std::vector<Expected> model(1);
  model[0].properties.push_back({"name", {'/', 0}});
  std::vector<std::vector<uint8_t>> referenced;  // values added without a copy stay alive here
  referenced.reserve(1024);

  while (in.remaining_bytes() > 0 && handles.size() < 600) {
    const size_t target = in.ConsumeIntegralInRange<size_t>(0, handles.size() - 1);
    // Up to 48 characters: property names of 32 or more are cut to the 31 the field holds.
    std::string name = in.ConsumeRandomLengthString(48);
    name = name.c_str();  // up to the first NUL, as the loader reads it
    if (in.ConsumeBool()) {
      DeviceTreeNode *child = DeviceTreeAddChild(handles[target], name.c_str());
      if (!child) __builtin_trap();
      handles.push_back(child);
      model.emplace_back();
      std::vector<uint8_t> nameValue(name.begin(), name.end());
      nameValue.push_back(0);
      model.back().properties.push_back({"name", nameValue});
      model[target].children.insert(model[target].children.begin(), model.size() - 1);
    } else {
      std::vector<uint8_t> value = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 70));
      const bool copy = in.ConsumeBool() || referenced.size() == referenced.capacity();
      const void *pointer = value.empty() ? nullptr : value.data();
      if (!copy) {
        referenced.push_back(value);
        pointer = referenced.back().empty() ? nullptr : referenced.back().data();
      }
      if (DeviceTreeAddProperty(handles[target], name.c_str(), pointer, static_cast<UINT32>(value.size()), copy) !=
          EFI_SUCCESS)
        __builtin_trap();
      model[target].properties.push_back({name.substr(0, 31), value});
    }
  }

  // A lookup under the root finds the first child of that name in list order.
  for (size_t i = 0; i < model[0].children.size() && i < 16; ++i) {
    const auto &nameValue = model[model[0].children[i]].properties[0].second;
    const std::string name(nameValue.begin(), nameValue.end() - 1);
    if (name.empty() || name.find('/') != std::string::npos) continue;
    // A component longer than the lookup's buffer is looked up too, for its bounds only.
    if (name.size() > 31) {
      DeviceTreeFindNode(("/" + name).c_str(), false);
      continue;
    }
    size_t expected = 0;
    for (size_t child : model[0].children) {
      const auto &v = model[child].properties[0].second;
      if (std::string(v.begin(), v.end() - 1) == name) {
        expected = child;
        break;
      }
    }
    if (DeviceTreeFindNode(("/" + name).c_str(), false) != handles[expected]) __builtin_trap();
  }

  UINT32 length = 0;
  (void)DeviceTreeFlatten(nullptr, &length);
  std::vector<uint8_t> flat(length + 8, 0xEE);
  void *buffer = flat.data();
  if (DeviceTreeFlatten(&buffer, &length) != EFI_SUCCESS) __builtin_trap();
  size_t at = 0;
  Check(flat.data(), length, at, model, 0);
  if (at != length) __builtin_trap();
  for (size_t k = length; k < flat.size(); ++k)
    if (flat[k] != 0xEE) __builtin_trap();  // nothing written past the length

  DeviceTreeReset();
  if (MemoryLiveCount() != 0) __builtin_trap();
  return 0;
}
