import { invokeCommand } from '../bridge';
import { WEB_SITE_BASE } from '../config';

/** Opens a web-site page signed in; falls back to the plain address when the link fails. */
export async function openSignedIn(path: string, warning = 'Magic link failed:'): Promise<void> {
  try {
    const link = await invokeCommand<string>('generate_magic_link', { redirect: path });
    await invokeCommand('open_url', { url: link });
  } catch (error) {
    console.warn(warning, error);
    await invokeCommand('open_url', { url: WEB_SITE_BASE + path }).catch(() => {});
  }
}

export function openPlain(url: string): void {
  invokeCommand('open_url', { url }).catch(() => {});
}
