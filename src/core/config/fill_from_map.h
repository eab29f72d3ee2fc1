#pragma once
// FillFromMap: the base of every configuration section and of the records
// that sections keep in maps and lists. A section describes its fields once,
// in a FieldTable (config/field_table.h); the machinery here fills a section
// from a decoded JSON, YAML or XML-to-map document, turns it into a plain map
// and compares it, knowing nothing of the individual sections.
//
// Sections are plain values that belong to the worker that made them.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/json.h"

// What the machinery does with a field's value.
enum class FieldKind {
  text,
  integer,
  boolean,
  boolList,         // fixed-length list of bools
  textList,
  boolMap,          // map text -> bool
  textMap,          // map text -> text
  numberedTextMap,  // map integer -> text
  enumeration,
  section,          // a nested section
  sectionList,      // a list of sections, read from its items' element name
  sectionMap,       // map text -> section
  record,           // a record with a JSON form of its own (SipStatus)
};

// One field of one section object: reads it, reads its default and stores
// document values into it. Made by getFieldAccessors(); valid while the
// section object lives.
class FieldAccessor {
 public:
  class Impl {
   public:
    virtual ~Impl() = default;
    virtual const std::string& name() const = 0;
    virtual FieldKind kind() const = 0;
    virtual bool nullable() const = 0;
    virtual bool isAttribute() const = 0;
    virtual std::optional<int> storedNumber() const = 0;
    virtual bool isNull() const = 0;
    virtual Json get() const = 0;
    virtual Json getDefault() const = 0;
    virtual void consume(const std::string& name, const Json& value) const = 0;
  };

  explicit FieldAccessor(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

  const std::string& name() const { return impl_->name(); }
  FieldKind kind() const { return impl_->kind(); }
  // Whether the field may hold null (a record read from the store without it).
  bool nullable() const { return impl_->nullable(); }
  // Written as an XML attribute and also read from the key "@" + name.
  bool isAttribute() const { return impl_->isAttribute(); }
  // The field's number in the stored encoding, once the table gives one.
  std::optional<int> storedNumber() const { return impl_->storedNumber(); }
  bool isNull() const { return impl_->isNull(); }
  // The current value in its JSON form (null when the field holds null).
  Json get() const { return impl_->get(); }
  // The same field of a section made with all defaults.
  Json getDefault() const { return impl_->getDefault(); }
  // Converts one document value to the field's type and stores it; a value
  // that cannot be read stores the default, a value of the wrong shape
  // raises ConfigFormatError. `name` is used in messages.
  void consume(const std::string& name, const Json& value) const { impl_->consume(name, value); }

 private:
  std::shared_ptr<const Impl> impl_;
};

// The accessors of one section in their fixed order (the order of toMap and
// of the section's XML children).
class FieldAccessors {
 public:
  void add(FieldAccessor accessor) { list_.push_back(std::move(accessor)); }
  const FieldAccessor* find(std::string_view name) const;
  std::size_t size() const { return list_.size(); }
  bool empty() const { return list_.empty(); }
  std::vector<FieldAccessor>::const_iterator begin() const { return list_.begin(); }
  std::vector<FieldAccessor>::const_iterator end() const { return list_.end(); }

 private:
  std::vector<FieldAccessor> list_;
};

class FillFromMap {
 public:
  // The field that keys a section inside a uuid map.
  static constexpr const char* keyAttribute = "uuid";

  virtual ~FillFromMap() = default;

  // The section's name as a document key, XML element name and box key.
  virtual std::string innerMapName() const = 0;
  // New accessors bound to this object, with a new default instance behind
  // their defaults. Empty for a class without fields of its own.
  virtual FieldAccessors getFieldAccessors();

  // Fills this section in place from null (nothing), a list of maps (merged
  // in turn, later entries win) or a map, optionally wrapped in a key named
  // innerMapName(). Throws ConfigFormatError for a document of the wrong
  // shape; fields stored before the error keep their new values. Recurses
  // once per level of lists in lists: documents from outside are bounded in
  // nesting when read (provisioning_document.h).
  void fillFromMap(const Json& data);

  // Field name -> value, with a field's default where it holds null; nested
  // sections appear as their own maps. This is also the JSON form.
  virtual Json toMap() const;
  Json toJson() const { return toMap(); }

  // Field-by-field comparison: nested sections, lists and maps by value.
  virtual bool equals(const FillFromMap& other) const;

 protected:
  FillFromMap() = default;
  FillFromMap(const FillFromMap&) = default;
  FillFromMap& operator=(const FillFromMap&) = default;
  FillFromMap(FillFromMap&&) = default;
  FillFromMap& operator=(FillFromMap&&) = default;

  void fillFromInnerMap(const Json& map);
  // Stores one document entry; names without an accessor are ignored. The
  // one step a subclass may replace.
  virtual void addKeyValue(const std::string& name, const Json& value);
};
