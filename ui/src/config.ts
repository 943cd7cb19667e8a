// Deployment constants of the shipped build.

/** Back-end host used when no server address is stored (host only, no scheme). */
export const DEFAULT_BACKEND_HOST = 'api.mirovane.com';

/** The web site's base address: HTTPS, no trailing slash. */
export const WEB_SITE_BASE = 'https://mirovane.com';

/** Where users write for help and bug reports. */
export const SUPPORT_ADDRESS = 'support@mirovane.com';
