// Reading an offline copy of a directory at the contacts bound: 100,000
// LDAP entries and 100,000 Exchange contacts written as the contacts
// manager writes them, then read back by ContactHelper::readCopy, the step
// that runs on the main worker when a directory cannot be reached.
// Usage: contacts_copy_bench [contacts] (default 100,000); prints the
// milliseconds of each read.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "contacts/contact.h"
#include "contacts/contact_helper.h"

namespace {
using Clock = std::chrono::steady_clock;
using namespace contacts;

// Fills an entry as a search would return it and lets the contacts' own writer turn it into text,
// so the reading is measured on the real format.
std::string ldapCopy(std::size_t i) {
  LdapEntry e{"cn=Contact " + std::to_string(i) + ",ou=people,dc=example,dc=com", {}, {}};
  auto text = [&e](const char* name, std::string value) {
    e.attributes.push_back({name, {BerValue{BerValue::kOctetString, std::move(value)}}});
  };
  text("cn", "Contact " + std::to_string(i));
  text("sn", "Contact");
  // Adding to 1,000,000 keeps the number at seven digits: contact 5 gets +49 531 1000005.
  text("telephoneNumber", "+49 531 " + std::to_string(1000000 + i));
  text("mobile", "0171 " + std::to_string(2000000 + i));
  text("mail", "contact" + std::to_string(i) + "@example.com");
  return ContactHelper::contactToJsonString(Contact(std::move(e)));
}

// Goes through the XML reader instead of filling a contact by hand, so the copy holds what a
// fetched contact holds. If the reader finds no contact, at(0) throws and the bench ends instead
// of measuring nothing.
std::string ewsCopy(std::size_t i) {
  const std::string id = std::to_string(i);
  const std::string xml =
      "<m:GetItemResponse xmlns:m=\"http://schemas.microsoft.com/exchange/services/2006/messages\" "
      "xmlns:t=\"http://schemas.microsoft.com/exchange/services/2006/types\"><t:Contact><t:ItemId Id=\"id-" + id +
      "\" ChangeKey=\"ck\"/><t:DisplayName>Contact " + id + "</t:DisplayName><t:GivenName>Contact</t:GivenName>"
      "<t:PhoneNumbers><t:Entry Key=\"BusinessPhone\">+49 531 " + id + "</t:Entry><t:Entry Key=\"MobilePhone\">0171 " +
      id + "</t:Entry></t:PhoneNumbers></t:Contact></m:GetItemResponse>";
  auto contacts = EwsContact::listFromXml(xml, "https://mail.example.com/EWS/Exchange.asmx", "Basic eDp5");
  return ContactHelper::contactToJsonString(Contact(std::move(contacts.at(0))));
}

double readMillis(const std::vector<std::string>& texts, std::size_t& read) {
  ContactsAccount account("copy");
  account.properties.set("user", "anna");
  account.properties.set("password", "secret");
  // The texts are copied into the map before the clock starts. The map's key is the same text that
  // names the account.
  const SyncContactsMap copies{{"copy", texts}};
  const auto started = Clock::now();
  read = ContactHelper::readCopy(copies, account).size();
  return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
}

}  // namespace

int main(int argc, char** argv) {
  // A text that is no number counts as 0, and the lines then report 0 copies.
  const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : kMaxDirectoryContacts;
  // Both makers have the same signature, so the two pairs have one type and can share the loop.
  for (const auto& [kind, make] : {std::pair{"ldap", &ldapCopy}, std::pair{"ews", &ewsCopy}}) {
    std::vector<std::string> texts;
    texts.reserve(count);
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < count; i++) {
      texts.push_back(make(i));
      bytes += texts.back().size();
    }
    // Kept apart from count, so that copies the reader did not take show as a smaller number of
    // records. The megabytes are decimal and count the characters of the texts only.
    std::size_t read = 0;
    const double millis = readMillis(texts, read);
    std::printf("%s: %zu copies (%.1f MB) read into %zu records in %.0f ms\n", kind, count, bytes / 1e6, read, millis);
  }
  return 0;
}
