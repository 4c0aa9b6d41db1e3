/*
 * Declares the records sent to and received from the service, kept on disk and given to the page,
 * each followed by its OSTREL_RECORD table, whose order is the written key order. Most responses
 * pair an optional data record with an optional APIError, both written as null when absent. A
 * std::optional field is reset by null and written as null when empty unless marked OMIT. A plain
 * scalar field keeps its default when its key is absent or null.
 */
#pragma once
// The records the client exchanges with the service, stores on disk and hands to the page.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "core/models/json.h"

namespace models {

// The service's error object; also an error value (see AsError).
struct APIError {
  std::string Code;
  std::string LocalizedMessage;
};
// Both keys are written even when empty, so a default APIError writes
// {"code":"","localized_message":""}.
OSTREL_RECORD(APIError, OSTREL_FIELD(Code, "code"),
              OSTREL_FIELD(LocalizedMessage, "localized_message"))

// "API Error [code]: message".
std::string ErrorText(const APIError& e);
// An absent APIError has the empty text.
std::string ErrorText(const std::optional<APIError>& e);
// The APIError as an error value: its text is ErrorText, and err.As<APIError>() finds it, also
// through wrapping.
common::Error AsError(const APIError& e);

struct User {
  std::string Email;
};
OSTREL_RECORD(User, OSTREL_FIELD(Email, "email"))

struct Request {
  std::string PublicRequestID;
  std::string SimplifiedStatus;
  std::string PaidUntil;
  std::string PaymentLink;
  // Alias, AutoRenewal, PriceRub, Period and PeriodName are not omit-empty, so nullopt is written
  // as null. A missing key or null leaves them nullopt after a fresh read.
  std::optional<std::string> Alias;
  bool IsBrandNew = false;
  // Counts must be JSON integer literals within int64; 3.0 is a type error.
  int64_t NumberOfAvailableKeys = 0;
  int64_t KeyLimit = 0;
  // A nested record: null leaves it as it is, and its errors carry paths such as user.email.
  models::User User;
  std::optional<bool> AutoRenewal;
  // Read through readFlexFloat, which accepts a number or a text holding one, and written back as
  // a number.
  std::optional<FlexFloat64> PriceRub;
  std::optional<int64_t> Period;
  std::optional<std::string> PeriodName;
};
OSTREL_RECORD(Request, OSTREL_FIELD(PublicRequestID, "public_request_id"),
              OSTREL_FIELD(SimplifiedStatus, "simplified_status"),
              OSTREL_FIELD(PaidUntil, "paid_until"), OSTREL_FIELD(PaymentLink, "payment_link"),
              OSTREL_FIELD(Alias, "alias"), OSTREL_FIELD(IsBrandNew, "is_brand_new"),
              OSTREL_FIELD(NumberOfAvailableKeys, "number_of_available_keys"),
              OSTREL_FIELD(KeyLimit, "key_limit"), OSTREL_FIELD(User, "user"),
              OSTREL_FIELD(AutoRenewal, "auto_renewal"), OSTREL_FIELD(PriceRub, "price_rub"),
              OSTREL_FIELD(Period, "period"), OSTREL_FIELD(PeriodName, "period_name"))

struct DefaultResponseData {
  // "request": null and a missing key both leave nullopt. An object, even {}, gives a Request with
  // defaults for absent keys.
  std::optional<models::Request> Request;
};
OSTREL_RECORD(DefaultResponseData, OSTREL_FIELD(Request, "request"))

struct DefaultResponse {
  // A default DefaultResponse writes {"data":null,"error":null}.
  std::optional<DefaultResponseData> Data;
  std::optional<APIError> Error;
};
OSTREL_RECORD(DefaultResponse, OSTREL_FIELD(Data, "data"), OSTREL_FIELD(Error, "error"))

struct GetOTPCodeRequest {
  std::string Email;
  std::string Reason;
  std::string ReferralCode;
};
// referral_code is dropped when empty: Email a and Reason r with no code write
// {"email":"a","reason":"r"}.
OSTREL_RECORD(GetOTPCodeRequest, OSTREL_FIELD(Email, "email"), OSTREL_FIELD(Reason, "reason"),
              OSTREL_FIELD_OMIT(ReferralCode, "referral_code"))

struct GetOTPCodeResponse {
  // Plain text here, not a nested record; a null data leaves it empty.
  std::string Data;
  std::optional<APIError> Error;
};
// error is dropped when nullopt, unlike the other responses, which write null.
OSTREL_RECORD(GetOTPCodeResponse, OSTREL_FIELD(Data, "data"), OSTREL_FIELD_OMIT(Error, "error"))

struct CheckOTPCodeRequest {
  std::string Email;
  std::string OTPCode;
};
OSTREL_RECORD(CheckOTPCodeRequest, OSTREL_FIELD(Email, "email"), OSTREL_FIELD(OTPCode, "otp_code"))

struct ChangeServerRequest {
  std::string PublicRequestID;
  std::string KeyType;
  std::string ISOCountryCode;
};
// key_type and iso_country_code are dropped when empty, leaving just public_request_id.
OSTREL_RECORD(ChangeServerRequest, OSTREL_FIELD(PublicRequestID, "public_request_id"),
              OSTREL_FIELD_OMIT(KeyType, "key_type"),
              OSTREL_FIELD_OMIT(ISOCountryCode, "iso_country_code"))

struct CheckChangeServerData {
  bool IsChangeServerAvailable = false;
};
OSTREL_RECORD(CheckChangeServerData,
              OSTREL_FIELD(IsChangeServerAvailable, "is_change_server_available"))

struct CheckChangeServerResponse {
  std::optional<CheckChangeServerData> Data;
  std::optional<APIError> Error;
};
OSTREL_RECORD(CheckChangeServerResponse, OSTREL_FIELD(Data, "data"), OSTREL_FIELD(Error, "error"))

struct ChangeServerData {
  bool Success = false;
};
OSTREL_RECORD(ChangeServerData, OSTREL_FIELD(Success, "success"))

struct ChangeServerResponse {
  std::optional<ChangeServerData> Data;
  std::optional<APIError> Error;
};
OSTREL_RECORD(ChangeServerResponse, OSTREL_FIELD(Data, "data"), OSTREL_FIELD(Error, "error"))

struct Country {
  std::string CountryLabel;
  std::string ISOCountryCode;
};
OSTREL_RECORD(Country, OSTREL_FIELD(CountryLabel, "country_label"),
              OSTREL_FIELD(ISOCountryCode, "iso_country_code"))

// Lists that the service or a catalogue may leave out are optional: absent is written as null.
struct GetCountriesData {
  // nullopt for a missing key or null, and an empty vector for []; these write back as null and []
  // respectively.
  std::optional<std::vector<Country>> Countries;
};
OSTREL_RECORD(GetCountriesData, OSTREL_FIELD(Countries, "countries"))

struct GetCountriesResponse {
  std::optional<GetCountriesData> Data;
  std::optional<APIError> Error;
};
OSTREL_RECORD(GetCountriesResponse, OSTREL_FIELD(Data, "data"), OSTREL_FIELD(Error, "error"))

struct AWGConfig {
  std::string RawConfig;
};
// An AWGConfig with empty RawConfig writes {}.
OSTREL_RECORD(AWGConfig, OSTREL_FIELD_OMIT(RawConfig, "raw_config"))

struct ConnectOptions {
  bool LocalRoute = false;
  std::string VPNType;
};
// local_route is always written, false included; vpn_type only when non-empty.
OSTREL_RECORD(ConnectOptions, OSTREL_FIELD(LocalRoute, "local_route"),
              OSTREL_FIELD_OMIT(VPNType, "vpn_type"))

struct UserData {
  std::string Email;
  std::string PublicRequestID;
  std::string SimplifiedStatus;
  std::string PaidUntil;
  std::string PaymentLink;
  std::optional<std::string> Alias;
  bool IsBrandNew = false;
  std::optional<bool> AutoRenewal;
};
// alias and auto_renewal are dropped only when nullopt; an Alias holding "" or an AutoRenewal
// holding false is still written.
OSTREL_RECORD(UserData, OSTREL_FIELD(Email, "email"),
              OSTREL_FIELD(PublicRequestID, "public_request_id"),
              OSTREL_FIELD(SimplifiedStatus, "simplified_status"),
              OSTREL_FIELD(PaidUntil, "paid_until"), OSTREL_FIELD(PaymentLink, "payment_link"),
              OSTREL_FIELD_OMIT(Alias, "alias"), OSTREL_FIELD(IsBrandNew, "is_brand_new"),
              OSTREL_FIELD_OMIT(AutoRenewal, "auto_renewal"))

using SettingKey = std::string;
using SettingType = std::string;

struct Preferences {
  std::string SelectedKeyType;
  std::string SelectedISOCountryCode;
  // Written in sorted key order. UnmarshalInto merges keys from the text into the existing map and
  // keeps the rest, while null clears it.
  std::map<SettingKey, std::string> SettingValues;
};
// Every field is omit-empty, so default Preferences write {}.
OSTREL_RECORD(Preferences, OSTREL_FIELD_OMIT(SelectedKeyType, "selected_key_type"),
              OSTREL_FIELD_OMIT(SelectedISOCountryCode, "selected_iso_country_code"),
              OSTREL_FIELD_OMIT(SettingValues, "setting_values"))

struct SelectOption {
  std::string Label;
  std::string Value;
};
OSTREL_RECORD(SelectOption, OSTREL_FIELD(Label, "label"), OSTREL_FIELD(Value, "value"))

struct Setting {
  SettingKey Key;
  SettingType Type;
  std::string Title;
  std::string Description;
  std::string DefaultValue;
  // Dropped on writing when empty. On reading, null clears it and an array replaces it whole.
  std::vector<SelectOption> SelectOptions;
};
OSTREL_RECORD(Setting, OSTREL_FIELD(Key, "key"), OSTREL_FIELD(Type, "type"),
              OSTREL_FIELD(Title, "title"), OSTREL_FIELD_OMIT(Description, "description"),
              OSTREL_FIELD(DefaultValue, "default_value"),
              OSTREL_FIELD_OMIT(SelectOptions, "select_options"))

// ---- product configuration ----

// Language code -> text.
using LocalizedText = std::map<std::string, std::string>;

struct Connection {
  std::string Title;
  // Not omit-empty, so a Connection without localized titles writes "localized_title":null;
  // LocalRoutingLink likewise writes null.
  std::optional<std::map<std::string, std::string>> LocalizedTitle;
  std::string RelativePath;
  std::string RelativePathVLESS;
  std::string KeyType;
  std::string VPNType;
  bool IsLocalRoutingAvailable = false;
  std::optional<std::string> LocalRoutingLink;
};
OSTREL_RECORD(Connection, OSTREL_FIELD(Title, "title"),
              OSTREL_FIELD(LocalizedTitle, "localized_title"),
              OSTREL_FIELD(RelativePath, "relative_path"),
              OSTREL_FIELD_OMIT(RelativePathVLESS, "relative_path_vless"),
              OSTREL_FIELD(KeyType, "key_type"), OSTREL_FIELD_OMIT(VPNType, "vpn_type"),
              OSTREL_FIELD(IsLocalRoutingAvailable, "is_local_routing_available"),
              OSTREL_FIELD(LocalRoutingLink, "local_routing_link"))

struct UpdateInfo {
  std::string AvailableVersion;
  // Plain maps, not optional: null clears them, and they are dropped on writing when empty.
  LocalizedText AvailableUpdateLocalizedText;
  std::string AvailableDownloadURL;
  std::string RequiredVersion;
  LocalizedText RequiredUpdateLocalizedText;
  std::string RequiredDownloadURL;
  std::string DownloadURL;
};
// Only available_version and download_url are always written; the other keys are dropped when
// empty.
OSTREL_RECORD(UpdateInfo, OSTREL_FIELD(AvailableVersion, "available_version"),
              OSTREL_FIELD_OMIT(AvailableUpdateLocalizedText, "available_update_localized_text"),
              OSTREL_FIELD_OMIT(AvailableDownloadURL, "available_download_url"),
              OSTREL_FIELD_OMIT(RequiredVersion, "required_version"),
              OSTREL_FIELD_OMIT(RequiredUpdateLocalizedText, "required_update_localized_text"),
              OSTREL_FIELD_OMIT(RequiredDownloadURL, "required_download_url"),
              OSTREL_FIELD(DownloadURL, "download_url"))

struct AppConfig {
  std::string ProductName;
  std::string APIBaseURL;
  std::string SupportLink;
  std::string SupportEmail;
  bool IsChangeServerEnabled = false;
  bool IsInviteCodeOnLoginEnabled = false;
  std::string SupportChatURL;
  std::string TelegramChannelLink;
  std::string ReplacedPaymentLink;
  std::string ProfileBotLink;
  models::UpdateInfo UpdateInfo;
  std::vector<Connection> Connections;
  std::vector<Setting> Settings;
  bool IsBackgroundConfigRefreshEnabled = false;
  // Must be a JSON integer. It is omitted on writing when 0, as the refresh switch is when false.
  int64_t ConfigRefreshIntervalMinutes = 0;
  // The document text exactly as fetched; never read or written as JSON.
  std::string RawJSON;
};
// connections is always written, as [] when empty, while settings is dropped when empty; RawJSON
// has no entry.
OSTREL_RECORD(
    AppConfig, OSTREL_FIELD(ProductName, "product_name"), OSTREL_FIELD(APIBaseURL, "api_base_url"),
    OSTREL_FIELD(SupportLink, "support_link"), OSTREL_FIELD_OMIT(SupportEmail, "support_email"),
    OSTREL_FIELD(IsChangeServerEnabled, "is_change_server_enabled"),
    OSTREL_FIELD(IsInviteCodeOnLoginEnabled, "is_invite_code_on_login_enabled"),
    OSTREL_FIELD(SupportChatURL, "support_chat_url"),
    OSTREL_FIELD_OMIT(TelegramChannelLink, "telegram_channel_link"),
    OSTREL_FIELD_OMIT(ReplacedPaymentLink, "replaced_payment_link"),
    OSTREL_FIELD_OMIT(ProfileBotLink, "profile_bot_link"), OSTREL_FIELD(UpdateInfo, "update_info"),
    OSTREL_FIELD(Connections, "connections"), OSTREL_FIELD_OMIT(Settings, "settings"),
    OSTREL_FIELD_OMIT(IsBackgroundConfigRefreshEnabled, "is_background_config_refresh_enabled"),
    OSTREL_FIELD_OMIT(ConfigRefreshIntervalMinutes, "config_refresh_interval_minutes"))

// ---- country list and help catalogue ----

// The country catalogue document: {"countries": [...]}.
struct CountryCatalogue {
  // Read and written like GetCountriesData.Countries: null and absent give nullopt, and [] gives
  // an empty list.
  std::optional<std::vector<Country>> Countries;
};
OSTREL_RECORD(CountryCatalogue, OSTREL_FIELD(Countries, "countries"))

struct Question {
  std::string ID;
  std::string Title;
  std::string Type;
  std::string Text;
  std::optional<std::string> Link;
};
OSTREL_RECORD(Question, OSTREL_FIELD(ID, "id"), OSTREL_FIELD(Title, "title"),
              OSTREL_FIELD(Type, "type"), OSTREL_FIELD(Text, "text"), OSTREL_FIELD(Link, "link"))

struct Topic {
  std::string ID;
  std::string Title;
  // Questions, Link and Topics are written as null when nullopt and, for the lists, as [] when
  // empty.
  std::optional<std::vector<Question>> Questions;
};
OSTREL_RECORD(Topic, OSTREL_FIELD(ID, "id"), OSTREL_FIELD(Title, "title"),
              OSTREL_FIELD(Questions, "questions"))

// The help catalogue (the help module's Config).
struct HelpConfig {
  std::string MainDescription;
  std::optional<std::vector<Topic>> Topics;
};
OSTREL_RECORD(HelpConfig, OSTREL_FIELD(MainDescription, "main_description"),
              OSTREL_FIELD(Topics, "topics"))

}  // namespace models
