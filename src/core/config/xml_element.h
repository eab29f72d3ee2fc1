#pragma once
// A small element tree for writing settings XML. Section writers build it
// from the field tables; xml_document.h turns it into a libxml2 document,
// where long texts become CDATA sections.
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct XmlElement {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  // The element's text, if any. `forceText` keeps it a text node whatever
  // its length (list items); other texts of 243 characters or more are
  // written as CDATA.
  std::optional<std::string> text;
  bool forceText = false;
  std::vector<XmlElement> children;

  static XmlElement withText(std::string name, std::string text, bool forceText = false) {
    XmlElement e;
    e.name = std::move(name);
    e.text = std::move(text);
    e.forceText = forceText;
    return e;
  }
};

// Whether `name` may stand as an XML element name (ASCII letters, digits,
// "_", "-", "." and ":"; letters, "_" or ":" first; non-ASCII allowed).
bool isXmlElementName(const std::string& name);
