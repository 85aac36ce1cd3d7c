// Shared by the property-list tests: a text dump of trees (the form make_fixtures.py
// writes), parsing of a private copy, and a fixture that checks nothing is left held.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

#include "plist/plist.h"
#include "tests/support/sim_test.h"

inline std::string PlistEscape(const char *text) {
  std::string out;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
    if (*p >= 0x20 && *p < 0x7F && *p != '\\') {
      out += static_cast<char>(*p);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", *p);
      out += hex;
    }
  }
  return out;
}

inline void PlistDumpInto(const PlistNode *node, int depth, std::string &out) {
  for (; node; node = node->next) {
    out += std::string(2 * depth, ' ');
    switch (node->kind) {
      case PLIST_DICT:
        out += "dict";
        break;
      case PLIST_ARRAY:
        out += "array";
        break;
      case PLIST_KEY:
        out += "key " + PlistEscape(node->text);
        break;
      case PLIST_STRING:
        out += "string " + PlistEscape(node->text);
        break;
      case PLIST_INTEGER:
        out += "integer " + std::to_string(PlistNodeInteger(node));
        break;
      case PLIST_DATE:
        out += "date";
        break;
      case PLIST_TRUE:
        out += "true";
        break;
      case PLIST_FALSE:
        out += "false";
        break;
      case PLIST_DATA: {
        out += "data ";
        for (UINT32 i = 0; i < node->dataLength; ++i) {
          char hex[4];
          std::snprintf(hex, sizeof hex, "%02x", node->data[i]);
          out += hex;
        }
        break;
      }
      default:
        out += "kind " + std::to_string(node->kind);
        break;
    }
    out += "\n";
    PlistDumpInto(node->child, depth + 1, out);
  }
}

inline std::string PlistDump(const PlistNode *node) {
  std::string out;
  PlistDumpInto(node, 0, out);
  return out;
}

// The reader writes into its buffer, so each parse gets a copy of the text.
struct ParsedList {
  EFI_STATUS status;
  PlistNode *root;
};
inline ParsedList ParsePlistText(const std::string &text) {
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back(0);
  PlistNode *root = reinterpret_cast<PlistNode *>(1);
  const EFI_STATUS status = PlistParse(buffer.data(), &root);
  return {status, root};
}
// Parses text into ConfigDictionary.
inline EFI_STATUS ParseConfigText(const std::string &text) {
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back(0);
  return PlistParse(buffer.data(), nullptr);
}

class PlistTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // The first parse takes a node block for good; take it before any baseline.
    ParsedList warm = ParsePlistText("<dict/>");
    PlistFree(warm.root);
    heldBefore_ = HeldRecords();
  }
  // Records besides the node blocks, which stay with the pool once taken.
  static size_t HeldRecords() { return MemoryLiveCount() - PlistGetPoolStats().nodeBlocks; }
  void ExpectNothingHeld(const char *what = "") const {
    const PlistPoolStats stats = PlistGetPoolStats();
    EXPECT_EQ(stats.nodesInUse, 0u) << what;
    EXPECT_EQ(stats.internedTexts, 0u) << what;
    EXPECT_EQ(HeldRecords(), heldBefore_) << what;
  }

 private:
  size_t heldBefore_ = 0;
};
