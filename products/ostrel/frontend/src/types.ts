// Records that cross the bridge, with their JSON keys.

export interface APIError {
  code: string
  localized_message: string
}

export interface ServiceRequest {
  public_request_id: string
  simplified_status: string
  paid_until: string
  payment_link: string
  alias?: string | null
  is_brand_new: boolean
  number_of_available_keys?: number
  key_limit?: number
  user?: { email: string } | null
  auto_renewal?: boolean | null
  price_rub?: number | null
  period?: number | null
  period_name?: string | null
}

export interface DefaultResponse {
  data?: { request?: ServiceRequest | null } | null
  error?: APIError | null
}

export interface GetOTPCodeResponse {
  data: string
  error?: APIError | null
}

export interface CheckChangeServerResponse {
  data?: { is_change_server_available: boolean } | null
  error?: APIError | null
}

export interface ChangeServerResponse {
  data?: { success: boolean } | null
  error?: APIError | null
}

export interface Country {
  country_label: string
  iso_country_code: string
}

export interface AWGConfig {
  raw_config?: string
}

export interface ConnectOptions {
  local_route: boolean
  vpn_type?: string
}

export interface UserData {
  email: string
  public_request_id: string
  simplified_status: string
  paid_until: string
  payment_link: string
  alias?: string | null
  is_brand_new: boolean
  auto_renewal?: boolean | null
}

export interface Preferences {
  selected_key_type?: string
  selected_iso_country_code?: string
  setting_values?: Record<string, string>
}

export interface SelectOption {
  label: string
  value: string
}

export interface Setting {
  key: string
  type: string
  title: string
  description?: string
  default_value: string
  select_options?: SelectOption[] | null
}

export interface AppConnection {
  title: string
  localized_title?: Record<string, string> | null
  relative_path?: string
  relative_path_vless?: string
  key_type: string
  vpn_type?: string
  is_local_routing_available?: boolean
  local_routing_link?: string | null
}

export interface UpdateInfo {
  available_version: string
  available_download_url?: string
  required_version?: string
  download_url: string
  available_update_localized_text?: Record<string, string>
  required_update_localized_text?: Record<string, string>
}

export interface FAQQuestion {
  id: string
  title: string
  type?: string
  text: string
  link?: string | null
}

export interface FAQTopic {
  id: string
  title: string
  questions: FAQQuestion[] | null
}

export interface FAQConfig {
  main_description: string
  topics?: FAQTopic[] | null
}

/** The connection state the page shows; a superset of the backend's tunnel status. */
export type VPNState = 'disconnected' | 'connecting' | 'disconnecting' | 'connected' | 'error' | 'blocked'
