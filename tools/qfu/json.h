// A small streaming JSON writer for the --json output of qfu: objects,
// arrays, strings (escaped), integers, booleans and null, indented two
// spaces. Keys and values are written in the order given.
#ifndef TOOLS_QFU_JSON_H
#define TOOLS_QFU_JSON_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qfu {

class JsonWriter {
 public:
  JsonWriter &BeginObject();
  JsonWriter &EndObject();
  JsonWriter &BeginArray();
  JsonWriter &EndArray();
  JsonWriter &Key(const std::string &key);  // inside an object, before each value
  JsonWriter &String(const std::string &value);
  JsonWriter &Int(int64_t value);
  JsonWriter &UInt(uint64_t value);
  JsonWriter &Bool(bool value);
  JsonWriter &Null();

  // Shorthands for a key followed by its value.
  JsonWriter &Field(const std::string &key, const std::string &value) { return Key(key).String(value); }
  JsonWriter &Field(const std::string &key, const char *value) { return Key(key).String(value); }
  JsonWriter &Field(const std::string &key, uint64_t value) { return Key(key).UInt(value); }
  JsonWriter &Field(const std::string &key, uint32_t value) { return Key(key).UInt(value); }
  JsonWriter &Field(const std::string &key, int value) { return Key(key).Int(value); }
  JsonWriter &Field(const std::string &key, bool value) { return Key(key).Bool(value); }

  // The document so far, with a final line end once the outermost value is closed.
  const std::string &str() const { return out_; }

  static std::string Escape(const std::string &text);

 private:
  void BeforeValue();
  void NewLine();

  struct Level {
    bool isObject;
    bool empty;
  };
  std::string out_;
  std::vector<Level> stack_;
  bool afterKey_ = false;
};

// A parsed JSON document, for the files qfu reads back (a sweep's parts).
// Numbers are kept as unsigned integers when they are (every count qfu
// writes), else as doubles.
struct JsonValue {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
  bool b = false;
  bool isUInt = false;  // a number that is an unsigned integer below 2^64
  uint64_t u = 0;
  double n = 0;
  std::string s;
  std::vector<JsonValue> a;
  std::map<std::string, JsonValue> o;

  // The member `key` of an object (null when absent or not an object).
  const JsonValue &operator[](const std::string &key) const;
  // The element `i` of an array (null when absent or not an array).
  const JsonValue &operator[](size_t i) const;
  bool Has(const std::string &key) const { return kind == kObject && o.count(key) != 0; }
};

// Parses a whole document (nothing but white space after it). False with
// `error` ("line 3: expected ':'") on any fault, nesting deeper than 64 included.
bool ParseJson(const std::string &text, JsonValue *value, std::string *error);

}  // namespace qfu

#endif  // TOOLS_QFU_JSON_H
