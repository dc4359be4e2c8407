// A small streaming JSON writer for the --json output of qfu: objects,
// arrays, strings (escaped), integers, booleans and null, indented two
// spaces. Keys and values are written in the order given.
#ifndef TOOLS_QFU_JSON_H
#define TOOLS_QFU_JSON_H

#include <cstdint>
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

}  // namespace qfu

#endif  // TOOLS_QFU_JSON_H
