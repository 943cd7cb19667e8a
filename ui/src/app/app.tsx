import { createSignal, Match, onCleanup, onMount, Switch } from 'solid-js';
import { errorText, getAppVersion, invokeCommand, listenEvent, type StopListening } from '../bridge';
import { reportSaveError, showSaveErrorsIn } from '../lib/save-errors';
import { LoadingScreen } from '../screens/loading-screen';
import { LoginScreen } from '../screens/login-screen';
import { MainLayout } from '../screens/main-layout';
import { WizardScreen } from '../screens/wizard-screen';
import { figuresFrom, initialFigures, type Figures } from './figures';
import { probeReferral } from './health';
import type { AuthSummary, MeResponse, UpdateCheckResult, UpdateProgressPayload } from './records';
import type { UpdateProgress, UpdateState } from './update';

export type Page = 'dashboard' | 'subscription' | 'personalization' | 'vocabulary' | 'settings';

export const USAGE_LIMIT_MESSAGE = 'Weekly word limit exceeded. Upgrade to Pro for unlimited usage.';
const BANNER_MS = 8000;
const REFRESH_AFTER_RESULT_MS = 300;
const RESTART_AFTER_INSTALL_MS = 2500;

function ignore(promise: Promise<unknown>): void {
  promise.catch(() => {});
}

/** Builds the root's shared state and its routines; `App` renders from it. */
export function createAppModel() {
  const [ready, setReady] = createSignal(false);
  const [authenticated, setAuthenticated] = createSignal(false);
  const [email, setEmail] = createSignal<string | null>(null);
  const [sessionExpired, setSessionExpired] = createSignal(false);
  const [onboardingNeeded, setOnboardingNeeded] = createSignal(false);
  const [transcriptionLanguage, setTranscriptionLanguage] = createSignal<string | null>(null);
  const [activeTab, setActiveTab] = createSignal<Page>('dashboard');
  const [appVersion, setAppVersion] = createSignal('');
  const [figures, setFigures] = createSignal<Figures>(initialFigures());
  const [hasReferral, setHasReferral] = createSignal(false);
  const [errorMessage, setErrorMessage] = createSignal<string | null>(null);
  const [micBlocked, setMicBlocked] = createSignal(false);
  const [updateAvailable, setUpdateAvailable] = createSignal(false);
  const [updateVersion, setUpdateVersion] = createSignal('');
  const [updateState, setUpdateState] = createSignal<UpdateState>('available');
  const [updateProgress, setUpdateProgress] = createSignal<UpdateProgress | null>(null);

  const startupStops: StopListening[] = [];
  let stopSaveErrors = () => {};
  let updateStops: StopListening[] = [];
  let installing = false;
  // Bumped at every sign-out: an account answer that was still on its way when the user
  // signed out belongs to the previous account and is dropped.
  let account = 0;

  function signedOut() {
    setAuthenticated(false);
    setEmail(null);
    account++;
    setFigures(initialFigures());
  }

  async function fetchMe() {
    const asked = account;
    try {
      const address = await invokeCommand<string>('get_server_url');
      const referral = await probeReferral(address);
      if (referral !== undefined) setHasReferral(referral);
    } catch {
      // the probe only tunes an offer; nothing to tell the user
    }
    try {
      const me = await invokeCommand<MeResponse>('get_me');
      if (asked !== account) return;
      setEmail(me.email);
      setFigures(figuresFrom(me));
    } catch (error) {
      console.error('[fetchMe] get_me failed:', error);
    }
  }

  async function checkForUpdate() {
    try {
      const result = await invokeCommand<UpdateCheckResult>('check_update');
      if (result?.available === true && typeof result.version === 'string' && result.version !== '') {
        setUpdateAvailable(true);
        setUpdateVersion(result.version);
      }
    } catch {
      // a failed check changes nothing
    }
  }

  function stopAll(stops: StopListening[]) {
    for (const stop of stops) ignore(stop());
  }

  async function startUpdateInstall() {
    // One install at a time: a second press while one runs would start a second download.
    if (installing) return;
    installing = true;
    stopAll(updateStops);
    updateStops = [];
    const attempt: StopListening[] = [];
    try {
      attempt.push(
        await listenEvent<UpdateProgressPayload>('update-progress', ({ payload }) => {
          setUpdateState('downloading');
          setUpdateProgress({ downloaded: payload.downloaded, contentLength: payload.content_length });
        }),
      );
      attempt.push(
        await listenEvent('update-installed', () => {
          setUpdateState('ready-restarting');
          setTimeout(() => ignore(invokeCommand('restart_app')), RESTART_AFTER_INSTALL_MS);
        }),
      );
      updateStops = attempt;
      await invokeCommand('install_update');
    } catch (error) {
      stopAll(attempt);
      updateStops = [];
      setUpdateState('error');
      console.warn('Update install failed:', error);
    } finally {
      installing = false;
    }
  }

  async function enterSignedIn(mail: string | null, onStartup: boolean) {
    // A sign-out that arrives while the onboarding state is on its way wins.
    const asked = account;
    let complete: boolean;
    try {
      complete = await invokeCommand<boolean>('is_onboarding_complete');
    } catch (error) {
      if (asked !== account) return;
      if (onStartup) {
        console.warn('Failed to check onboarding state:', error);
        // The settings cannot be read (settings.json is no file): the user must know.
        showBanner(errorText(error));
        setAuthenticated(true);
        setEmail(mail);
        void fetchMe();
      } else {
        setAuthenticated(true);
        setEmail(mail);
      }
      return;
    }
    if (asked !== account) return;
    if (complete === false) setOnboardingNeeded(true);
    setAuthenticated(true);
    setEmail(mail);
    void fetchMe();
    if (complete === true) ignore(invokeCommand('refresh_tray_mic_devices'));
  }

  // Each message shows for its full time: a newer one takes over the banner and its own
  // timer, and an older timer never clears it.
  let bannerTimer: ReturnType<typeof setTimeout> | undefined;
  function showBanner(message: string) {
    setErrorMessage(message);
    clearTimeout(bannerTimer);
    bannerTimer = setTimeout(() => setErrorMessage(null), BANNER_MS);
  }

  const reactions: [string, (payload: any) => void][] = [
    [
      'auth-changed',
      (payload: AuthSummary | null) => {
        if (payload?.authenticated) {
          setSessionExpired(false);
          // While start-up restores the stored sign-in it enters from its own summary.
          if (restoring) return;
          void enterSignedIn(payload.email ?? null, false);
        } else {
          signedOut();
        }
      },
    ],
    [
      'auth-required',
      (payload: { reason?: string } | null) => {
        signedOut();
        if (payload?.reason === 'session_expired') setSessionExpired(true);
      },
    ],
    ['transcription-complete', () => setTimeout(() => void fetchMe(), REFRESH_AFTER_RESULT_MS)],
    ['transcription-error', () => setTimeout(() => void fetchMe(), REFRESH_AFTER_RESULT_MS)],
    [
      'recording-error',
      (payload: unknown) => {
        console.error('[recording-error]', payload);
        showBanner(typeof payload === 'string' ? payload : JSON.stringify(payload));
      },
    ],
    ['mic-access-denied', () => setMicBlocked(true)],
    [
      'usage-limit-exceeded',
      (payload: unknown) => {
        console.warn('[usage-limit]', payload);
        showBanner(USAGE_LIMIT_MESSAGE);
      },
    ],
  ];

  function onWindowFocus() {
    void fetchMe();
    void checkForUpdate();
    if (!onboardingNeeded()) ignore(invokeCommand('refresh_tray_mic_devices'));
  }

  let tornDown = false;
  let restoring = true;

  async function subscribe() {
    for (const [event, reaction] of reactions) {
      try {
        const stop = await listenEvent(event, ({ payload }) => reaction(payload));
        if (tornDown) ignore(stop());
        else startupStops.push(stop);
      } catch (error) {
        console.warn(`listen ${event} failed:`, error);
      }
    }
  }

  async function startUp() {
    setReady(true);
    stopSaveErrors = showSaveErrorsIn(showBanner);
    try {
      setAppVersion(await getAppVersion());
    } catch {
      setAppVersion('');
    }
    let summary: AuthSummary = { authenticated: false, email: null };
    try {
      summary = await invokeCommand<AuthSummary>('get_auth_state');
    } catch (error) {
      console.warn('[App] get_auth_state failed:', error);
    }
    // Subscribed first: restoring starts a token renewal whose forced logout must not be lost.
    await subscribe();
    try {
      await invokeCommand('restore_auth');
      summary = await invokeCommand<AuthSummary>('get_auth_state');
    } catch (error) {
      console.warn('restore_auth failed:', error);
    }
    restoring = false;
    if (summary?.authenticated) await enterSignedIn(summary.email ?? null, true);
    try {
      setTranscriptionLanguage(await invokeCommand<string | null>('get_language'));
    } catch (error) {
      console.warn('Failed to load language:', error);
    }
    void checkForUpdate();
    if (!tornDown) window.addEventListener('focus', onWindowFocus);
  }

  function tearDown() {
    tornDown = true;
    stopAll(startupStops);
    stopSaveErrors();
    stopAll(updateStops);
    window.removeEventListener('focus', onWindowFocus);
  }

  return {
    ready,
    authenticated,
    email,
    sessionExpired,
    onboardingNeeded,
    transcriptionLanguage,
    activeTab,
    appVersion,
    figures,
    hasReferral,
    errorMessage,
    micBlocked,
    updateAvailable,
    updateVersion,
    updateState,
    updateProgress,
    startUp,
    tearDown,
    onTabChange: (tab: Page) => setActiveTab(tab),
    onOpenSettings: () => setActiveTab('settings'),
    dismissError: () => setErrorMessage(null),
    dismissMicBlocked: () => setMicBlocked(false),
    openMicSettings: () => ignore(invokeCommand('open_mic_settings')),
    async onLogout() {
      try {
        await invokeCommand('logout');
      } catch (error) {
        // The native side says whether the sign-out was made: one the file could not take
        // is not, and the signed-in screen stays with the error; one whose storing waits
        // for another program is, and the error says so on the sign-in screen.
        console.warn('Logout failed:', error);
        showBanner(errorText(error));
        let summary: AuthSummary | null = null;
        try {
          summary = await invokeCommand<AuthSummary>('get_auth_state');
        } catch {
          // unknown: the sign-out the user asked for is shown
        }
        if (summary?.authenticated) return;
      }
      signedOut();
    },
    async onLanguageChange(code: string | null) {
      setTranscriptionLanguage(code);
      try {
        await invokeCommand('set_language', { language: code });
      } catch (error) {
        reportSaveError(error);
        // Not stored: the page shows the language the settings hold.
        try {
          setTranscriptionLanguage(await invokeCommand<string | null>('get_language'));
        } catch (reread) {
          console.warn('Failed to load language:', reread);
        }
      }
    },
    onResetOnboarding() {
      ignore(invokeCommand('save_setting', { key: 'onboarding_completed', value: false }));
      setOnboardingNeeded(true);
    },
    async onComplete() {
      setOnboardingNeeded(false);
      try {
        setTranscriptionLanguage(await invokeCommand<string | null>('get_language'));
      } catch (error) {
        console.warn('Failed to reload language after onboarding:', error);
      }
      ignore(invokeCommand('restart_hotkey_listener'));
      ignore(invokeCommand('refresh_tray_mic_devices'));
    },
    onInstall: () => void startUpdateInstall(),
    onDismissUpdate: () => setUpdateAvailable(false),
  };
}

export type AppModel = ReturnType<typeof createAppModel>;

export function App() {
  const model = createAppModel();
  onMount(() => void model.startUp());
  onCleanup(() => model.tearDown());
  return (
    <Switch
      fallback={
        <LoginScreen sessionExpired={model.sessionExpired()} notice={model.errorMessage()} onDismiss={model.dismissError} />
      }
    >
      <Match when={!model.ready()}>
        <LoadingScreen />
      </Match>
      <Match when={model.authenticated() && !model.onboardingNeeded()}>
        <MainLayout model={model} />
      </Match>
      <Match when={model.onboardingNeeded()}>
        <WizardScreen onComplete={() => void model.onComplete()} />
      </Match>
    </Switch>
  );
}

