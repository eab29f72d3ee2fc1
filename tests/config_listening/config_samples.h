/*
 * Builds the data that the configuration tests store, export and measure. One function gives a
 * configuration with fixed contents, so a test can store the result of one call and compare what
 * it reads back with the result of another. The other gives maps of contacts whose total size
 * follows from its arguments, for tests that work close to a size limit.
 */
#pragma once
// A configuration with every field away from its default, for round trips,
// and local contacts that fill the settings towards their bound.
#include <string>

#include "config/config.h"

// The parentheses pick the constructor taking a count and a character; braces would ask for a list
// of characters.
inline std::string repeatedText(std::size_t length, char c = 'x') { return std::string(length, c); }

inline Config sampleConfig() {
  Config c;
  // This length and that of apiPassword (243) are asserted again after an import in
  // listening_test.cc, so change them together.
  c.identity.displayName = repeatedText(242, 'd');
  c.identity.username = "alice";
  // XML reserves & and <, so an export that wrote them raw would not be well-formed.
  c.identity.password = "a&b<c";
  c.identity.domain = "s1234567890.pbx.example";
  c.identity.port = 5070;
  c.identity.secure = false;
  c.identity.extension = "21";
  c.identity.apiPassword = repeatedText(243, 'p');
  c.identity.vmb = "**99";
  c.identity.stunServer = "stun.example:3478";
  c.identity.certificatePath = "/tmp/cert.pem";
  c.identity.dtmfMethod = DtmfMethod::sipInfo;
  c.identity.countryCode = "AT";
  c.identity.areaCode = "0316";
  c.identity.useIp6 = UseIp6::v6Only;
  c.identity.useIce = true;
  c.identity.subscriptionHandling->type = RetryType::linear;
  c.identity.subscriptionHandling->interval = 33;
  c.identity.registrationHandling->interval = 77;
  // Has two spaces at both ends and is 49 + 250 + 2 = 301 characters long; a reader that trims
  // text would break the comparison.
  c.identity.additionalDNSServer = "  leading and trailing white space kept in CDATA " + repeatedText(250, 'w') + "  ";
  c.identity.useSystemDns = true;
  c.identity.useStun = true;
  c.identity.useTurn = true;
  c.userInterface.showQuickAccessBar = false;
  c.userInterface.showQuickAccessFwdExtList[2] = true;
  c.userInterface.showQuickAccessGroupList[0] = false;
  c.userInterface.visibleMenus->help = false;
  c.userInterface.clickToDialKey = "F9";
  c.userInterface.lastDialscreenTab = 2;
  c.userInterface.collapsedContactSections = OrderedMap<bool>{{"ldap", true}, {"favourites", false}};
  c.provisioning.username = "prov-user";
  // The sequence ]]> ends a CDATA section, so it cannot stand unchanged inside one.
  c.provisioning.password = "pr]]>ov";
  c.provisioning.rememberMe = true;
  c.telephony.signalCallWaiting = false;
  c.telephony.ringThroughApp = true;
  c.generalSettings.logToFile = true;
  c.generalSettings.sortContactsBy = "lastname";
  c.generalSettings.exitToTray = true;
  c.messaging.sendTypingIndication = false;

  ContactsAccount ldap(std::string("11111111-1111-1111-1111-111111111111"));
  ldap.type = ContactsAccountType::ldap;
  ldap.name = "Company <LDAP> & co";
  ldap.properties.set("server", "ldaps://ldap.example");
  ldap.properties.set("bindPassword", "s3cret&");
  // The terminator at the very start, and twice in a row at the end, covers the edges of any
  // splitting around it.
  ldap.properties.set("filter", "]]>" + repeatedText(260, 'f') + "]]>]]>");
  c.contactsAccounts.set(ldap.uuid, ldap);
  ContactsAccount google(std::string("22222222-2222-2222-2222-222222222222"));
  google.type = ContactsAccountType::google;
  google.properties.set("refreshToken", "rt-secret");
  google.properties.set("accessToken", "at-secret");
  google.properties.set("credentials", "cred-secret");
  google.properties.set("authState", "done");
  c.contactsAccounts.set(google.uuid, google);

  LocalContact door(std::string("33333333-3333-3333-3333-333333333333"));
  door.name = "Front door";
  door.number = "+43 316 1234";
  door.extensionOf = ContactType::ldap;
  door.extensionOfId = "cn=door";
  door.starred = true;
  door.presenceSubscription = true;
  door.phoneNumberType = PhoneNumberType::door;
  door.videoFeed = "rtsp://door.example/stream";
  door.doorAction = "*1";
  LabeledPhoneNumber mobile;
  mobile.number = "0664 1";
  mobile.type = PhoneNumberType::mobile;
  LabeledPhoneNumber custom;
  custom.number = "12";
  custom.label = "Lab";
  // One extra number has a type but no label, the other a label but no type set here.
  door.additionalNumbers->push_back(mobile);
  door.additionalNumbers->push_back(custom);
  c.contacts.set(door.uuid, door);
  return c;
}

// `count` local contacts ("<prefix><i>") with names of `nameBytes` bytes:
// 40 of 50,000 bytes are settings just within their bound (2 MiB).
inline LocalContactMap contactsWithNames(int count, std::size_t nameBytes, const std::string& prefix = "c") {
  LocalContactMap contacts;
  for (int i = 0; i < count; ++i) {
    LocalContact contact;
    // Calls with the same prefix produce the same keys (c0, c1, ...), so contacts meant to be
    // added to an existing map need another prefix.
    contact.uuid = prefix + std::to_string(i);
    contact.name = repeatedText(nameBytes, 'n');
    contacts.set(contact.uuid, contact);
  }
  return contacts;
}
