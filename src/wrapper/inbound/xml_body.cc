#include "xml_body.h"

#include <libxml/tree.h>

#include <algorithm>
#include <optional>

#include "content_type.h"
#include "morvane/outside_xml.h"
#include "sip_text.h"
#include "stack_numbers.h"

namespace pjw {
namespace {

// The declarations the stack gets: with an encoding where one was given.
constexpr std::string_view kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
constexpr std::string_view kPlainDeclaration = "<?xml version=\"1.0\"?>";
constexpr std::string_view kComposingNamespace = "urn:ietf:params:xml:ns:im-iscomposing";

XmlReading refusedXml(std::string why, int status = kBadRequest) { return {std::move(why), status, {}}; }

bool isXmlBlank(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; }

// Whether `text` starts with an XML declaration or a processing instruction
// libxml2 takes for one: "<?xml" (in any case) and a blank or "?".
bool startsDeclaration(std::string_view text) {
  return text.size() >= 6 && text.substr(0, 2) == "<?" && equalsLower(text.substr(2, 3), "xml") &&
         (isXmlBlank(text[5]) || text[5] == '?');
}

// The XML declaration at the start of `text` (startsDeclaration), read in
// one pass: XMLDecl ::= '<?xml' VersionInfo EncodingDecl? SDDecl? S? '?>'.
// Where it ends, or why it is refused.
struct Declaration {
  std::size_t end = 0;
  std::string why;
  int status = kBadRequest;
  bool encoding = false;  // it names one
};

Declaration readDeclaration(std::string_view text) {
  std::size_t at = 5;
  auto blanks = [&] {
    const std::size_t from = at;
    while (at < text.size() && isXmlBlank(text[at])) ++at;
    return at > from;
  };
  const Declaration malformed{0, "a malformed XML declaration"};
  // name S? '=' S? quoted value; nothing when `text` has no such attribute here.
  auto attribute = [&](std::string_view name) -> std::optional<std::string_view> {
    if (text.substr(at, name.size()) != name) return std::nullopt;
    at += name.size();
    blanks();
    if (at >= text.size() || text[at] != '=') return std::nullopt;
    ++at;
    blanks();
    if (at >= text.size() || (text[at] != '"' && text[at] != '\'')) return std::nullopt;
    const char quote = text[at++];
    const std::size_t close = text.find(quote, at);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view value = text.substr(at, close - at);
    at = close + 1;
    return value;
  };
  if (!blanks()) return malformed;
  const std::optional<std::string_view> version = attribute("version");
  if (!version) return malformed;
  if (*version != "1.0") return {0, "an XML version other than 1.0", kUnsupportedMediaType};
  bool blank = blanks();
  const bool encoded = blank && text.substr(at, 8) == "encoding";
  if (encoded) {
    const std::optional<std::string_view> encoding = attribute("encoding");
    if (!encoding) return malformed;
    if (!namesUtf8(*encoding)) return {0, "an XML body declared in another encoding than UTF-8", kUnsupportedMediaType};
    blank = blanks();
  }
  if (blank && text.substr(at, 10) == "standalone") {
    const std::optional<std::string_view> standalone = attribute("standalone");
    if (!standalone || (*standalone != "yes" && *standalone != "no")) return malformed;
    blanks();
  }
  if (text.substr(at, 2) != "?>") return malformed;
  return {at + 2, {}, kBadRequest, encoded};
}

// Why the document holds markup libxml2 reads other than elements, text,
// comments, CDATA sections and processing instructions: a document type or
// another markup declaration, or an XML declaration past its start. One
// pass over its '<'.
std::string otherMarkup(std::string_view text) {
  for (std::size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
    const std::string_view rest = text.substr(at);
    if (rest.substr(0, 2) == "<!") {
      if (rest.substr(0, 4) == "<!--" || rest.substr(0, 9) == "<![CDATA[") continue;
      return "a document type or other markup declaration in its XML body";
    }
    if (startsDeclaration(rest) || (rest.size() == 5 && equalsLower(rest, "<?xml"))) {
      return "an XML declaration that is not at the start of its XML body";
    }
  }
  return {};
}

std::string_view xmlText(const xmlChar* value) {
  return value ? std::string_view(reinterpret_cast<const char*>(value)) : std::string_view();
}

// An element of the composing notice's namespace with the local name.
bool isComposingElement(const xmlNode* node, std::string_view name) {
  return node != nullptr && node->type == XML_ELEMENT_NODE && xmlText(node->name) == name && node->ns != nullptr &&
         xmlText(node->ns->href) == kComposingNamespace;
}

const xmlNode* firstChild(const xmlNode* parent, std::string_view name) {
  for (const xmlNode* child = parent->children; child != nullptr; child = child->next) {
    if (isComposingElement(child, name)) return child;
  }
  return nullptr;
}

std::string contentOf(const xmlNode* node) {
  xmlChar* content = xmlNodeGetContent(node);
  std::string value(xmlText(content));
  xmlFree(content);
  return value;
}

}  // namespace

XmlReading readXmlDocument(std::string_view body) {
  std::string_view text = body;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  // A second mark is a character before the root, which no XML document
  // holds; handed on, it would be the mark that the next read takes away.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return refusedXml("an XML body that starts with two byte order marks");
  // UTF-16 and UTF-32 hold NULs wherever ASCII does markup; EBCDIC's and
  // the byte order marks' bytes are no UTF-8.
  if (text.find('\0') != std::string_view::npos || !isUtf8(text)) {
    return refusedXml("an XML body in another encoding than UTF-8", kUnsupportedMediaType);
  }
  std::string document;
  if (startsDeclaration(text)) {
    const Declaration declaration = readDeclaration(text);
    if (!declaration.why.empty()) return refusedXml(declaration.why, declaration.status);
    text.remove_prefix(declaration.end);
    document = declaration.encoding ? kDeclaration : kPlainDeclaration;
  }
  if (std::string why = otherMarkup(text); !why.empty()) return refusedXml(std::move(why));
  if (auto beyond = morvane::xmlLimitRefusal(text, morvane::XmlLimits{})) return refusedXml("its XML body: " + *beyond);
  document += text;
  return {{}, kBadRequest, std::move(document)};
}

XmlReading readTypingNotice(std::string_view body) {
  XmlReading read = readXmlDocument(body);
  if (!read.why.empty()) return read;
  // libxml2's reason is left out: it quotes the sender's text, and a
  // reason is written into the refusal's stand-in (refusal_stand_in.h).
  const XmlDoc doc = morvane::parseOutsideXml(read.document, morvane::BlankText::keep);
  if (!doc) return refusedXml("a typing notice that is not well-formed XML");
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!isComposingElement(root, "isComposing")) return refusedXml("a typing notice whose root is not isComposing");
  const xmlNode* state = firstChild(root, "state");
  if (state == nullptr) return refusedXml("a typing notice without a state");
  // Read as liblinphone reads it: its state, "active" or another, and the
  // refresh in seconds.
  const bool active = contentOf(state) == "active";
  std::string notice = std::string(kDeclaration) + "\r\n<isComposing xmlns=\"" + std::string(kComposingNamespace) +
                       "\"><state>" + (active ? "active" : "idle") + "</state>";
  if (const xmlNode* refresh = firstChild(root, "refresh"); refresh != nullptr && active) {
    // A positive number of seconds, as liblinphone's timer takes it; it
    // counts milliseconds in 32 bits, so a longer time is shortened to one
    // its product cannot wrap (stack_numbers.h).
    const std::string seconds = contentOf(refresh);
    if (seconds.size() <= 9 && allDigits(seconds) && seconds.find_first_not_of('0') != std::string::npos) {
      const std::size_t value = std::min<std::size_t>(std::stoul(seconds), kLongestStackSeconds);
      notice += "<refresh>" + std::to_string(value) + "</refresh>";
    }
  }
  return {{}, kBadRequest, notice + "</isComposing>"};
}

}  // namespace pjw
