#include "contacts/ews_contacts_service.h"

#include <libxml/tree.h>

#include <limits>
#include <string>
#include <vector>

#include "config/cfg_tools.h"
#include "contacts/contact_helper.h"
#include "contacts/account_changes.h"
#include "contacts/directory_paging.h"
#include "contacts/directory_stop.h"
#include "contacts/xml_names.h"
#include "helper/xml_escape.h"
#include "logging/logger.h"
#include "net/http_client.h"

namespace contacts {
namespace {
const logging::Logger kLog("EwsContactService");

constexpr const char* kEnvelopeStart =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
    "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xmlns:m=\"http://schemas.microsoft.com/exchange/services/2006/messages\" "
    "xmlns:t=\"http://schemas.microsoft.com/exchange/services/2006/types\">"
    "<soap:Header><t:RequestServerVersion Version=\"Exchange2013\"/></soap:Header>";
constexpr const char* kEnvelopeEnd = "</soap:Envelope>";

std::string envelope(const std::string& body) { return kEnvelopeStart + body + kEnvelopeEnd; }

bool isHttps(const std::string& uri) {
  if (uri.size() < 8) return false;
  std::string scheme = uri.substr(0, 8);
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "https://";
}

struct Answer {
  XmlDoc doc;
  std::string body;
  const xmlNode* root() const { return xmlDocGetRootElement(doc.get()); }
};

using AnswerPtr = std::shared_ptr<const Answer>;

// One SOAP request; null when it was not answered with 200 and a
// well-formed document (each case logged).
rt::Task<AnswerPtr> fetchDocument(std::string uri, std::string auth, std::string soap,
                                              bool hideResponse = true) {
  if (!isHttps(uri)) {
    kLog.warning("EWS address is no https address: not contacted");
    co_return nullptr;
  }
  kLog.finest("REQUEST: " + soap);
  net::HttpRequest request;
  request.method = "POST";
  request.url = std::move(uri);
  request.headers = {{"Authorization", std::move(auth)}, {"content-type", "text/xml; charset=utf-8"}};
  request.body = std::move(soap);
  net::HttpResponse response;
  try {
    auto sending = net::HttpClient::send(std::move(request));
    response = co_await sending;
  } catch (const std::exception& e) {
    kLog.warning(std::string("Exception: ") + e.what());
    co_return nullptr;
  }
  kLog.finest(hideResponse ? "RESPONSE-LENGTH: " + std::to_string(response.body.size())
                           : "RESPONSE: " + response.body);
  if (response.statusCode != 200) {
    kLog.fine("_fetchDocument failed status=" + std::to_string(response.statusCode));
    co_return nullptr;
  }
  std::string error;
  XmlDoc doc = parseXmlDocument(response.body, &error);
  if (!doc) {
    kLog.warning("Exception: " + error);
    co_return nullptr;
  }
  co_return std::make_shared<const Answer>(Answer{std::move(doc), std::move(response.body)});
}

// The ItemId elements of a FindItem answer that `paging` takes, written back
// for GetItem; `asked` counts them.
std::string newItemIds(const xmlNode* root, DirectoryPaging& paging, std::size_t& asked) {
  std::vector<const xmlNode*> ids;
  xml::collect(root, "ItemId", ids);
  std::string out;
  for (const xmlNode* id : ids) {
    std::string written = xmlNodeText(const_cast<xmlNode*>(id), false);
    if (!paging.take(xml::attributeOf(id, "Id").value_or(""), written)) continue;
    out += written;
    asked++;
  }
  return out;
}

// The RootFolder of a FindItem answer. Without it the answer is no list of
// items (an error, or a page that is not Exchange's): nothing to go by.
const xmlNode* rootFolderOf(const Answer& found) { return xml::firstDescendant(found.root(), "RootFolder"); }

size_t childElements(const xmlNode* parent) {
  size_t n = 0;
  for (const xmlNode* c = parent->children; c; c = c->next) n += c->type == XML_ELEMENT_NODE;
  return n;
}

// The items a GetItem answer accounts for: those it brings (contacts,
// distribution lists, whatever the folder holds) and those gone since the
// FindItem ("ErrorItemNotFound"). An item answered with another error is
// not accounted for: the list would miss it.
size_t answeredItems(const xmlNode* root) {
  std::vector<const xmlNode*> messages;
  xml::collect(root, "GetItemResponseMessage", messages);
  size_t n = 0;
  for (const xmlNode* message : messages) {
    if (xml::attributeOf(message, "ResponseClass") == "Error") {
      const xmlNode* code = xml::firstChild(message, "ResponseCode");
      n += code && xml::content(code) == "ErrorItemNotFound";
    } else if (const xmlNode* items = xml::firstChild(message, "Items")) {
      n += childElements(items);
    }
  }
  return n;
}

const xmlNode* firstElementChild(const xmlNode* parent) {
  for (const xmlNode* c = parent->children; c; c = c->next) {
    if (c->type == XML_ELEMENT_NODE) return c;
  }
  return nullptr;
}

// The decoded text of the first element `name` below `parent` (or below its
// first `within` element); none when absent or empty. Throws on bad Base64.
std::optional<std::string> base64Of(const xmlNode* parent, const char* within, const char* name) {
  if (within) parent = xml::firstDescendant(parent, within);
  const xmlNode* element = parent ? (within ? xml::firstChild(parent, name) : xml::firstDescendant(parent, name))
                                  : nullptr;
  if (!element) return std::nullopt;
  auto bytes = EwsContactsService::decodeBase64(xml::content(element));
  if (!bytes) throw std::runtime_error("photo is no valid Base64");
  if (bytes->empty()) return std::nullopt;
  return bytes;
}

}  // namespace

struct EwsContactsService::Credentials {
  std::string uri;
  std::string auth;
};

EwsContactsService::EwsContactsService(ContactsAccount account, ContactsAccountMap stored)
    : account_(std::move(account)), stored_(std::move(stored)) {}

std::string EwsContactsService::findItemEnvelope(int offset) {
  return envelope(
      "<soap:Body><m:FindItem Traversal=\"Shallow\"><m:ItemShape><t:BaseShape>IdOnly</t:BaseShape></m:ItemShape>"
      "<m:IndexedPageItemView MaxEntriesReturned=\"" + std::to_string(kPageSize) + "\" Offset=\"" +
      std::to_string(offset) +
      "\" BasePoint=\"Beginning\"/><m:ParentFolderIds><t:DistinguishedFolderId Id=\"contacts\"/>"
      "</m:ParentFolderIds></m:FindItem></soap:Body>");
}

std::string EwsContactsService::getItemEnvelope(const std::string& itemIdsXml) {
  return envelope("<soap:Body><m:GetItem><m:ItemShape><t:BaseShape>Default</t:BaseShape></m:ItemShape><m:ItemIds>" +
                  itemIdsXml + "</m:ItemIds></m:GetItem></soap:Body>");
}

std::string EwsContactsService::getAttachmentEnvelope(const std::string& attachmentId) {
  return envelope("<soap:Body><m:GetAttachment><m:AttachmentShape/><m:AttachmentIds><t:AttachmentId Id=\"" +
                  helper::escapeXml(attachmentId) + "\"/></m:AttachmentIds></m:GetAttachment></soap:Body>");
}

std::string EwsContactsService::getUserPhotoEnvelope(const std::string& address) {
  return envelope("<soap:Body><m:GetUserPhoto><m:Email>" + helper::escapeXml(address) + "</m:Email><m:SizeRequested>" +
                  kPhotoSize + "</m:SizeRequested></m:GetUserPhoto></soap:Body>");
}

std::optional<std::string> EwsContactsService::decodeBase64(const std::string& text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string compact;
  for (char c : text) {
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') compact += c;
  }
  if (compact.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < compact.size(); i += 4) {
    unsigned value = 0;
    int padding = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = compact[i + j];
      if (c == '=') {
        // Padding only in the last group's last two places.
        if (i + 4 != compact.size() || j < 2) return std::nullopt;
        ++padding;
        value <<= 6;
        continue;
      }
      if (padding) return std::nullopt;
      auto at = alphabet.find(c);
      if (at == std::string::npos) return std::nullopt;
      value = (value << 6) | static_cast<unsigned>(at);
    }
    out += static_cast<char>((value >> 16) & 0xff);
    if (padding < 2) out += static_cast<char>((value >> 8) & 0xff);
    if (padding < 1) out += static_cast<char>(value & 0xff);
  }
  return out;
}

std::optional<SourceRecords> EwsContactsService::getCurrentQueryContacts() { return result_; }

rt::Task<std::optional<SourceRecords>> EwsContactsService::getContacts() {
  result_ = SourceRecords();
  stop_.reset();
  const std::string* uri = account_.properties.find("uri");
  const std::string* user = account_.properties.find("user");
  const std::string* password = account_.properties.find("password");
  if (!uri || !user || !password || uri->empty() || user->empty() || password->empty()) {
    kLog.fine("abort - at least one property null");
    result_.reset();
    co_return std::nullopt;
  }
  auto fetching = fetchAll(Credentials{*uri, ewsBasicAuth(account_)});
  std::optional<SourceRecords> contacts = co_await fetching;
  if (contacts) {
    auto storing = storeAccount({{ContactsAccount::kAuthStateKey, "done"},
                                 {"contactCount", std::to_string(contacts->size())},
                                 {kErrorMsgKey, std::nullopt}});
    co_await storing;
  } else if (stop_) {
    auto storing = storeAccount({{kErrorMsgKey, stop_->text()}});
    co_await storing;
  }
  co_return contacts;
}

rt::Task<std::optional<SourceRecords>> EwsContactsService::fetchAll(Credentials credentials) {
  DirectoryPaging paging(kLog, "fetchAll", kPageSize);
  for (int offset = 0;;) {
    auto finding = fetchDocument(credentials.uri, credentials.auth, findItemEnvelope(offset), false);
    AnswerPtr found = co_await finding;
    if (!found) break;
    const xmlNode* folder = rootFolderOf(*found);
    if (!folder) {
      kLog.warning("Exception: FindItem answer without RootFolder");
      break;
    }
    std::string includesLast = xml::attributeOf(folder, "IncludesLastItemInRange").value_or("true");
    if (includesLast != "true" && includesLast != "false") {
      kLog.warning("Exception: IncludesLastItemInRange is \"" + includesLast + "\"");
      break;
    }
    const xmlNode* container = firstElementChild(folder);
    const size_t onPage = container ? childElements(container) : 0;
    // A page shorter than asked for is no end while the server says more
    // follow (Exchange hands out fewer items under load): the next page
    // starts after the items this one brought. An empty page ends the list.
    const bool last = includesLast == "true" || onPage == 0;
    // Only items not asked for before, and no more than the bound leaves room for.
    std::size_t asked = 0;
    const std::string itemIds = newItemIds(found->root(), paging, asked);
    const bool more = paging.nextPage(!last);
    if (paging.stop()) {
      // A bound reached: no complete list, so nothing more is asked.
      stop_ = paging.stop();
      break;
    }
    // The first page asks even without items; that answer is not relied upon.
    if (asked > 0 || offset == 0) {
      auto getting = fetchDocument(credentials.uri, credentials.auth, getItemEnvelope(itemIds));
      AnswerPtr items = co_await getting;
      if (asked > 0) {
        if (!items) break;
        if (!xml::firstDescendant(items->root(), "GetItemResponse")) {
          kLog.warning("Exception: GetItem answer without GetItemResponse");
          break;
        }
        if (const size_t answered = answeredItems(items->root()); answered < asked) {
          kLog.warning("Exception: GetItem answered " + std::to_string(answered) + " of " + std::to_string(asked) +
                       " items");
          break;
        }
        // One contact an item asked for, so the bound holds also for an
        // answer that brings more.
        for (auto& contact : EwsContact::listFromXml(items->body, credentials.uri, credentials.auth, asked)) {
          result_->push_back(std::move(contact));
        }
      }
    }
    if (!more) co_return result_;
    // Pages are bounded by the paging rule; an offset past what the request
    // can say is no list either.
    if (onPage > static_cast<size_t>(std::numeric_limits<int>::max() - offset)) break;
    offset += static_cast<int>(onPage);
  }
  // A request failed or a bound was reached: the contacts gathered are no
  // complete list.
  result_.reset();
  co_return std::nullopt;
}

rt::Task<void> EwsContactsService::storeAccount(AccountChanges changes) {
  if (!stored_.contains(account_.uuid)) co_return;
  applyChanges(stored_[account_.uuid], changes);
  auto storing = CfgTools::store(stored_);
  co_await storing;
}

rt::Task<bool> EwsContactsService::checkConnection() {
  const std::string* uri = account_.properties.find("uri");
  const std::string* user = account_.properties.find("user");
  const std::string* password = account_.properties.find("password");
  if (!uri || !user || !password || uri->empty() || user->empty() || password->empty()) {
    kLog.fine("abort - at least one property null");
    co_return false;
  }
  auto finding = fetchDocument(*uri, ewsBasicAuth(account_), findItemEnvelope(0), false);
  AnswerPtr found = co_await finding;
  if (!found || !rootFolderOf(*found)) {
    kLog.info("check connection failed, no answer");
    auto storing = storeAccount({{ContactsAccount::kAuthStateKey, "pending"}});
    co_await storing;
    co_return false;
  }
  auto fetching = getContacts();
  std::optional<SourceRecords> contacts = co_await fetching;
  if (!contacts) {
    // The check passed; only the contact count waits for a complete fetch.
    auto storing = storeAccount({{ContactsAccount::kAuthStateKey, "done"}});
    co_await storing;
  }
  co_return true;
}

rt::Task<std::optional<std::string>> EwsContactsService::fetchContactPhoto(EwsContact& contact) {
  if (!contact.ewsUri.empty() && !contact.basicAuth.empty()) {
    std::optional<std::string> address;
    for (const auto& text : contact.getChildTexts("EmailAddresses")) {
      if (!text.empty() && text.find('@') != std::string::npos) {
        address = text;
        break;
      }
    }
    if (address) {
      auto asking = fetchDocument(contact.ewsUri, contact.basicAuth, getUserPhotoEnvelope(*address));
      AnswerPtr photo = co_await asking;
      if (photo) {
        if (auto bytes = base64Of(photo->root(), nullptr, "PictureData")) co_return bytes;
      }
    }
    if (contact.contactPhotoAttachmentId) {
      auto asking = fetchDocument(contact.ewsUri, contact.basicAuth,
                                  getAttachmentEnvelope(*contact.contactPhotoAttachmentId));
      AnswerPtr attachment = co_await asking;
      if (attachment) {
        if (auto bytes = base64Of(attachment->root(), "FileAttachment", "Content")) co_return bytes;
      }
    }
  }
  contact.photoFailed = true;
  co_return std::nullopt;
}

void registerEwsDirectory() {
  setDirectoryServiceFactory(ContactsAccountType::ews,
                             [](const ContactsAccount& account, const ContactsAccountMap& stored, bool) {
                               return std::make_shared<EwsContactsService>(account, stored);
                             });
}

}  // namespace contacts

namespace {
// Registered when the library loads, so every worker's manager finds it.
const bool kEwsRegistered = (contacts::registerEwsDirectory(), true);
}  // namespace
