// The native records the interface reads, as the commands and events deliver them.

export interface AuthSummary {
  authenticated: boolean;
  email: string | null;
  reason?: string;
}

export interface UsageInfo {
  total_words: number;
  avg_wpm: number;
  weekly_used: number;
  weekly_limit: number;
  total_sessions: number;
  active_streak: number;
  total_minutes: number;
}

export interface SubscriptionInfo {
  tier: string;
  status: string | null;
  current_period_end: string | null;
  pro_until: string | null;
  paddle_customer_id: string | null;
  has_active_subscription: boolean;
  [other: string]: unknown;
}

export interface BackendInfo {
  available: string[];
  default: string;
  supports_polish: string[];
}

export interface MeResponse {
  email: string;
  subscription: SubscriptionInfo;
  usage: Partial<Record<keyof UsageInfo, number | null>>;
  backends: BackendInfo;
  pro_visible?: boolean | null;
  [other: string]: unknown;
}

export interface UpdateCheckResult {
  available: boolean;
  version: string | null;
  body: string | null;
}

export interface UpdateProgressPayload {
  downloaded: number;
  content_length: number | null;
}
