#pragma once
// Random JSON trees for round-trip tests, drawn from a seeded generator so that every run sees the same
// documents.
#include <cstdint>
#include <memory>
#include <string>

#include "json/json.h"

class RandomDocuments {
public:
  // With wellFormed set, strings hold no unpaired surrogates (they then survive the UTF-8 conversion).
  RandomDocuments(uint64_t seed, bool wellFormed) : state_(seed), wellFormed_(wellFormed) {}

  std::shared_ptr<wJsonObject> document();
  double number();
  std::u16string text();

private:
  uint64_t next();
  wJsonHandle value(int depth);
  std::shared_ptr<wJsonObject> object(int depth);

  uint64_t state_;
  bool wellFormed_;
};

// The same tree: same kinds, member names, order and texts, numbers equal bit for bit.
bool sameTree(const wJsonValue* a, const wJsonValue* b);
