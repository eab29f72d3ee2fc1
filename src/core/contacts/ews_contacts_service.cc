#include "contacts/ews_contacts_service.h"

#include <libxml/tree.h>

#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "contacts/contact_helper.h"
#include "contacts/account_changes.h"
#include "contacts/directory_answer.h"
#include "contacts/directory_entry_bounds.h"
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
  const xmlNode* root() const { return xmlDocGetRootElement(doc.get()); }
};

using AnswerPtr = std::shared_ptr<const Answer>;

// What one SOAP request brought: what `read` made of the parsed answer, or
// why there is nothing (each case logged).
template <class T>
struct Fetched {
  std::optional<T> value;
  DirectoryStop failure;
};

// One SOAP request; its answer is taken only when it is 200 and well-formed.
// The answer is parsed and `read` (given its root) off the worker when it
// is large: Exchange answers of tens of MB took seconds to parse.
template <class T>
rt::Task<Fetched<T>> fetchAnswer(std::string uri, std::string auth, std::string soap, bool hideResponse,
                                 std::function<T(Answer&)> read) {
  Fetched<T> fetched;
  if (!isHttps(uri)) {
    kLog.warning("EWS address is no https address: not contacted");
    fetched.failure = DirectoryStop::ofFailure("no https address");
    co_return fetched;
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
    fetched.failure = DirectoryStop::ofFailure(e.what());
    co_return fetched;
  }
  kLog.finest(hideResponse ? "RESPONSE-LENGTH: " + std::to_string(response.body.size())
                           : "RESPONSE: " + response.body);
  if (response.statusCode != 200) {
    kLog.fine("_fetchDocument failed status=" + std::to_string(response.statusCode));
    fetched.failure = DirectoryStop::ofStatus(response.statusCode);
    co_return fetched;
  }
  const std::size_t size = response.body.size();
  auto reading = readAnswer(size, [body = std::move(response.body), read = std::move(read)]() {
    std::pair<std::optional<T>, std::string> out;
    Answer answer{parseXmlDocument(body, &out.second)};
    if (answer.doc) out.first = read(answer);
    return out;
  });
  auto [value, error] = co_await reading;
  if (!value) {
    kLog.warning("Exception: " + error);
    fetched.failure = DirectoryStop{DirectoryStop::Kind::unreadable};
    co_return fetched;
  }
  fetched.value = std::move(value);
  co_return fetched;
}

// The parsed answer itself (small answers: photos, the connection check).
rt::Task<AnswerPtr> fetchDocument(std::string uri, std::string auth, std::string soap, bool hideResponse = true) {
  auto fetching = fetchAnswer<AnswerPtr>(std::move(uri), std::move(auth), std::move(soap), hideResponse,
                                         [](Answer& answer) {
                                           auto own = std::make_shared<Answer>();
                                           own->doc = std::move(answer.doc);
                                           return AnswerPtr(std::move(own));
                                         });
  Fetched<AnswerPtr> fetched = co_await fetching;
  co_return fetched.value ? *fetched.value : nullptr;
}

// What a FindItem page holds: its RootFolder's paging and the ItemId
// elements `paging` takes (written back for GetItem, `asked` of them).
struct FoundPage {
  bool hasFolder = false;
  std::string includesLast;
  std::size_t onPage = 0;
  std::string itemIds;
  std::size_t asked = 0;
};

// What a GetItem answer holds: whether it is one, the items it accounts
// for, and its contacts (at most as many as asked for), bounded.
struct ItemsRead {
  bool hasResponse = false;
  std::size_t answered = 0;
  std::vector<EwsContact> contacts;
  EntryBounds bounds;
};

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

// The FindItem page, its ItemIds taken by `paging` (read off the worker
// while the fetch waits for it: nothing else touches `paging` meanwhile).
FoundPage readFound(const Answer& found, DirectoryPaging& paging) {
  FoundPage page;
  const xmlNode* folder = rootFolderOf(found);
  if (!folder) return page;
  page.hasFolder = true;
  page.includesLast = xml::attributeOf(folder, "IncludesLastItemInRange").value_or("true");
  const xmlNode* container = firstElementChild(folder);
  page.onPage = container ? childElements(container) : 0;
  std::vector<const xmlNode*> ids;
  xml::collect(found.root(), "ItemId", ids);
  for (const xmlNode* id : ids) {
    std::string written = xmlNodeText(const_cast<xmlNode*>(id), false);
    if (!paging.take(xml::attributeOf(id, "Id").value_or(""), written)) continue;
    page.itemIds += written;
    page.asked++;
  }
  return page;
}

ItemsRead readItems(const Answer& items, std::size_t asked, const std::string& uri, const std::string& auth) {
  ItemsRead read;
  read.hasResponse = xml::firstDescendant(items.root(), "GetItemResponse") != nullptr;
  if (!read.hasResponse) return read;
  read.answered = answeredItems(items.root());
  if (read.answered < asked) return read;
  // One contact an item asked for, so the bound holds also for an answer
  // that brings more.
  read.contacts = EwsContact::listFromAnswer(items.root(), uri, auth, asked, read.bounds);
  return read;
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

EwsContactsService::EwsContactsService(ContactsAccount account) : account_(std::move(account)) {}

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

std::optional<SourceRecords> EwsContactsService::getCurrentQueryContacts() {
  if (!running_) return std::nullopt;
  return result_.copy();
}

std::optional<RecordPieces> EwsContactsService::currentQueryPieces() {
  if (!running_) return std::nullopt;
  return result_.pieces();
}

rt::Task<std::optional<SourceRecords>> EwsContactsService::getContacts() {
  result_.clear();
  stop_.reset();
  bounds_ = EntryBounds();
  const std::string* uri = account_.properties.find("uri");
  const std::string* user = account_.properties.find("user");
  const std::string* password = account_.properties.find("password");
  if (!uri || !user || !password || uri->empty() || user->empty() || password->empty()) {
    kLog.fine("abort - at least one property null");
    co_return std::nullopt;
  }
  running_ = true;
  auto fetching = fetchAll(Credentials{*uri, ewsBasicAuth(account_)});
  std::optional<SourceRecords> contacts = co_await fetching;
  running_ = false;
  bounds_.log(kLog, "fetchAll");
  if (contacts) {
    const auto leftOut = bounds_.accountText();
    auto storing = storeAccount({{ContactsAccount::kAuthStateKey, "done"},
                                 {"contactCount", std::to_string(contacts->size())},
                                 {kErrorMsgKey, leftOut}});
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
    auto finding = fetchAnswer<FoundPage>(credentials.uri, credentials.auth, findItemEnvelope(offset), false,
                                          [&paging](Answer& found) { return readFound(found, paging); });
    Fetched<FoundPage> found = co_await finding;
    if (!found.value) {
      stop_ = found.failure;
      break;
    }
    const FoundPage& page = *found.value;
    if (!page.hasFolder) {
      kLog.warning("Exception: FindItem answer without RootFolder");
      stop_ = DirectoryStop{DirectoryStop::Kind::unreadable};
      break;
    }
    if (page.includesLast != "true" && page.includesLast != "false") {
      kLog.warning("Exception: IncludesLastItemInRange is \"" + page.includesLast + "\"");
      stop_ = DirectoryStop{DirectoryStop::Kind::unreadable};
      break;
    }
    // A page shorter than asked for is no end while the server says more
    // follow (Exchange hands out fewer items under load): the next page
    // starts after the items this one brought. An empty page ends the list.
    const bool last = page.includesLast == "true" || page.onPage == 0;
    // Only items not asked for before (taken by the reader), and no more
    // than the bound leaves room for.
    const bool more = paging.nextPage(!last);
    if (paging.stop()) {
      // A bound reached: no complete list, so nothing more is asked.
      stop_ = paging.stop();
      break;
    }
    // The first page asks even without items; that answer is not relied upon.
    if (page.asked > 0 || offset == 0) {
      const std::size_t asked = page.asked;
      auto getting = fetchAnswer<ItemsRead>(credentials.uri, credentials.auth, getItemEnvelope(page.itemIds), true,
                                            [asked, credentials](Answer& items) {
                                              return readItems(items, asked, credentials.uri, credentials.auth);
                                            });
      Fetched<ItemsRead> items = co_await getting;
      if (asked > 0) {
        if (!items.value) {
          stop_ = items.failure;
          break;
        }
        if (!items.value->hasResponse) {
          kLog.warning("Exception: GetItem answer without GetItemResponse");
          stop_ = DirectoryStop{DirectoryStop::Kind::unreadable};
          break;
        }
        if (items.value->answered < asked) {
          kLog.warning("Exception: GetItem answered " + std::to_string(items.value->answered) + " of " +
                       std::to_string(asked) + " items");
          stop_ = DirectoryStop{DirectoryStop::Kind::unreadable};
          break;
        }
        bounds_.merge(items.value->bounds);
        auto& contacts = items.value->contacts;
        result_.add(SourceRecords(std::make_move_iterator(contacts.begin()), std::make_move_iterator(contacts.end())));
      }
    }
    if (!more) {
      auto taking = result_.take();
      co_return co_await taking;
    }
    // Pages are bounded by the paging rule; an offset past what the request
    // can say is no list either.
    if (page.onPage > static_cast<size_t>(std::numeric_limits<int>::max() - offset)) {
      stop_ = DirectoryStop{DirectoryStop::Kind::unreadable};
      break;
    }
    offset += static_cast<int>(page.onPage);
  }
  // A request failed or a bound was reached: the contacts gathered are no
  // complete list.
  result_.clear();
  co_return std::nullopt;
}

rt::Task<void> EwsContactsService::storeAccount(AccountChanges changes) {
  // Only these keys, into the section as stored now: a fetch takes minutes,
  // and accounts added or edited meanwhile stay, a removed one stays removed.
  auto storing = storeAccountChanges(account_.uuid, std::move(changes));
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
                             [](const ContactsAccount& account, const ContactsAccountMap&, bool) {
                               return std::make_shared<EwsContactsService>(account);
                             });
}

}  // namespace contacts

namespace {
// Registered when the library loads, so every worker's manager finds it.
const bool kEwsRegistered = (contacts::registerEwsDirectory(), true);
}  // namespace
