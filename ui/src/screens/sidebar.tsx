import BookOpen from 'lucide-solid/icons/book-open';
import CreditCard from 'lucide-solid/icons/credit-card';
import Gift from 'lucide-solid/icons/gift';
import LayoutGrid from 'lucide-solid/icons/layout-grid';
import LogOut from 'lucide-solid/icons/log-out';
import Mail from 'lucide-solid/icons/mail';
import PenLine from 'lucide-solid/icons/pen-line';
import Settings from 'lucide-solid/icons/settings';
import { createSignal, For, onCleanup, Show, type JSX } from 'solid-js';
import { Badge } from '../components/ui/badge';
import { Button } from '../components/ui/button';
import { Card, CardContent } from '../components/ui/card';
import { Separator } from '../components/ui/separator';
import { SUPPORT_ADDRESS } from '../config';
import { useI18n } from '../i18n/i18n';
import { openPlain, openSignedIn } from '../lib/web-site';
import type { Page } from '../app/app';

export const MENU_CLOSE_DELAY_MS = 150;

export interface SidebarProps {
  activeTab: Page;
  onTabChange: (tab: Page) => void;
  hasReferral: boolean;
  email: string | null;
  onLogout: () => void;
  tier: string;
  proVisible: boolean;
}

const entryClass = 'mb-1 h-9 w-full justify-start gap-2.5 px-3';

export function Sidebar(props: SidebarProps) {
  const { t, locale } = useI18n();
  const [menuOpen, setMenuOpen] = createSignal(false);
  let closeTimer: ReturnType<typeof setTimeout> | undefined;
  onCleanup(() => clearTimeout(closeTimer));

  const pages: { page: Page; label: string; icon: () => JSX.Element }[] = [
    { page: 'dashboard', label: 'sidebar.dashboard', icon: () => <LayoutGrid /> },
    { page: 'subscription', label: 'sidebar.subscription', icon: () => <CreditCard /> },
    { page: 'personalization', label: 'sidebar.personalization', icon: () => <PenLine /> },
    { page: 'vocabulary', label: 'sidebar.vocabulary', icon: () => <BookOpen /> },
  ];
  const isPro = () => props.tier === 'pro';

  return (
    <aside
      data-part="sidebar"
      class="flex h-full w-64 shrink-0 flex-col border-r border-sidebar-border bg-sidebar select-none"
    >
      <div class="flex items-center gap-2.5 p-5">
        <img src="/icons/logo-mark.svg" alt="Mirovane" class="size-6" />
        <span class="text-base font-bold tracking-tight text-foreground">Mirovane</span>
      </div>

      <nav class="flex-1 px-3">
        <For each={pages}>
          {(entry) => (
            <Button
              data-page={entry.page}
              variant={props.activeTab === entry.page ? 'secondary' : 'ghost'}
              class={entryClass}
              onClick={() => props.onTabChange(entry.page)}
            >
              {entry.icon()}
              {t(entry.label)}
            </Button>
          )}
        </For>
        <Show when={props.hasReferral}>
          <Button
            data-action="invite"
            variant="ghost"
            class={entryClass}
            onClick={() => void openSignedIn(`/${locale()}/dashboard/referral`)}
          >
            <Gift />
            {t('sidebar.invite_friends')}
          </Button>
        </Show>
      </nav>

      <div class="relative px-3 pb-4">
        <Show when={!isPro() && props.proVisible !== false}>
          <Button
            data-action="upgrade"
            class="mb-2 w-full"
            onClick={() => void openSignedIn(`/${locale()}/dashboard/subscription?checkout=auto`)}
          >
            {t('sidebar.upgrade_to_pro')}
          </Button>
        </Show>

        <div class="relative">
          <Show when={menuOpen()}>
            <Card data-part="account-menu" class="absolute inset-x-0 bottom-full mb-1 gap-0 py-0 shadow-lg">
              <CardContent class="p-1">
                <Button
                  variant="ghost"
                  class="w-full justify-start gap-2"
                  onClick={() => {
                    setMenuOpen(false);
                    props.onTabChange('settings');
                  }}
                >
                  <Settings />
                  {t('sidebar.settings')}
                </Button>
                <Separator class="my-1" />
                <Button
                  variant="ghost"
                  class="w-full justify-start gap-2"
                  onClick={() => openPlain(`mailto:${SUPPORT_ADDRESS}`)}
                >
                  <Mail />
                  {t('sidebar.contact_bug_report')}
                </Button>
                <Button
                  variant="ghost"
                  class="w-full justify-start gap-2"
                  onClick={() => {
                    setMenuOpen(false);
                    props.onLogout();
                  }}
                >
                  <LogOut />
                  {t('sidebar.sign_out')}
                </Button>
              </CardContent>
            </Card>
          </Show>
          <Button
            data-action="account"
            variant="outline"
            class="w-full justify-between"
            onClick={() => setMenuOpen(!menuOpen())}
            onBlur={() => {
              clearTimeout(closeTimer);
              closeTimer = setTimeout(() => setMenuOpen(false), MENU_CLOSE_DELAY_MS);
            }}
          >
            <span class="min-w-0 truncate">{props.email ?? ''}</span>
            <span class="flex shrink-0 items-center gap-1.5">
              <Badge variant={isPro() ? 'default' : 'secondary'}>{isPro() ? t('common.pro') : t('common.free')}</Badge>
              <span class="text-[10px] text-muted-foreground">▼</span>
            </span>
          </Button>
        </div>
      </div>
    </aside>
  );
}
