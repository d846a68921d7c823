// The Device Pairing card's state and actions. Owned by SettingsView, so a session survives a
// visit to another settings section; the view stops the poll when it is destroyed.
import { checkPairingSession, confirmPairingSession, saveRelayUrl, startPairingSession } from './commands';
import { shellInvoke } from './invoke';
import { translate } from './i18n';
import {
  describePairingError, hostMayConfirm, pairingLink, statusLine, stopsPolling, type PairingStart, type PairingStatus,
  type Transport,
} from './pairing';

export const PAIRING_POLL_MS = 4000;
const COPIED_MS = 1500;

export interface HomeRelay {
  // The Sync card's relay URL field, untrimmed.
  get(): string;
  // A relay saved as home relay: the field and the saved value both take it.
  saved(url: string): void;
}

export class PairingCard {
  transport = $state<Transport>('p2p');
  sessionId = $state('');
  sessionCode = $state('');
  pin = $state('');
  sessionRelayUrl = $state('');
  statusCode = $state('');
  statusLine = $state('');
  words = $state<string[]>([]);
  verified = $state(false);
  qrImage = $state('');
  qrError = $state('');
  codeCopied = $state(false);
  pinCopied = $state(false);
  override = $state(false);
  overrideUrl = $state('');
  saveAsHome = $state(false);
  error = $state('');
  busy = $state(false);

  #inFlight = false;
  #poll: ReturnType<typeof setInterval> | undefined;
  #copyTimers = new Set<ReturnType<typeof setTimeout>>();
  #qrRun = 0;
  #home: HomeRelay;

  constructor(home: HomeRelay) {
    this.#home = home;
  }

  get homeRelay(): string {
    return this.#home.get().trim();
  }

  // The relay this session goes through: the override while it is on or when no home relay is set.
  get relayForSession(): string {
    const home = this.homeRelay;
    return this.override || home === '' ? this.overrideUrl.trim() : home;
  }

  get link(): string | undefined {
    return pairingLink(this.transport, this.sessionRelayUrl, this.sessionCode, this.pin);
  }

  selectTransport(next: Transport) {
    if (next === this.transport) return;
    this.reset();
    this.transport = next;
  }

  useDifferentRelay() {
    this.override = true;
    this.overrideUrl = this.homeRelay;
  }

  cancelOverride() {
    this.override = false;
    this.overrideUrl = '';
    this.saveAsHome = false;
  }

  typedOverride() {
    if (!this.saveAsHome) this.saveAsHome = true;
  }

  stop() {
    if (this.#poll !== undefined) clearInterval(this.#poll);
    this.#poll = undefined;
  }

  destroy() {
    this.stop();
    for (const id of this.#copyTimers) clearTimeout(id);
    this.#copyTimers.clear();
  }

  reset() {
    this.stop();
    this.sessionId = '';
    this.sessionCode = '';
    this.pin = '';
    this.sessionRelayUrl = '';
    this.statusCode = '';
    this.statusLine = '';
    this.words = [];
    this.verified = false;
    this.qrImage = '';
    this.qrError = '';
    this.codeCopied = false;
    this.pinCopied = false;
    this.error = '';
    this.override = false;
    this.overrideUrl = '';
    this.saveAsHome = false;
  }

  async start() {
    this.error = '';
    this.statusLine = '';
    this.statusCode = '';
    this.words = [];
    this.verified = false;
    this.qrError = '';
    this.codeCopied = false;
    this.pinCopied = false;
    const mode = this.transport;
    const relay = this.relayForSession;
    if (mode === 'relay' && relay === '') {
      this.error = translate('settings.pairing.errorRelayRequired');
      return;
    }
    const saveHome = mode === 'relay' && this.saveAsHome;
    this.busy = true;
    try {
      const r = (await startPairingSession(mode, mode === 'relay' ? relay : null)) as PairingStart;
      this.sessionRelayUrl = r.relay_url ?? '';
      this.sessionId = r.session_id;
      this.sessionCode = r.session_code;
      this.pin = r.pin;
      this.statusCode = 'waiting_client';
      this.statusLine = translate('settings.pairing.statusWaitingClient');
      this.verified = false;
      if (saveHome) {
        try {
          await saveRelayUrl(relay);
          this.#home.saved(relay);
        } catch {
          // The session goes on through that relay; only the home relay stays as it was.
        }
      }
      this.stop();
      this.#poll = setInterval(() => void this.check(), PAIRING_POLL_MS);
    } catch (err) {
      this.error = describePairingError(err);
    } finally {
      this.busy = false;
    }
  }

  #take(r: PairingStatus) {
    this.statusCode = r.status;
    this.words = Array.isArray(r.sas_words) ? r.sas_words : [];
    if (!hostMayConfirm(r.status) || this.words.length === 0) this.verified = false;
  }

  // The poll's silent check: a tick that finds one in flight is skipped, and failures show nothing.
  async check() {
    if (this.#inFlight) return;
    const id = this.sessionId.trim();
    if (id === '') {
      this.error = translate('settings.pairing.errorNoSession');
      this.stop();
      return;
    }
    this.#inFlight = true;
    try {
      const r = (await checkPairingSession(this.transport, id, { background: true })) as PairingStatus;
      this.#take(r);
      this.statusLine = statusLine(r.status, r.client_device_id);
      if (stopsPolling(r.status)) this.stop();
    } catch {
      // The next tick tries again.
    } finally {
      this.#inFlight = false;
    }
  }

  async confirm(accept: boolean) {
    this.error = '';
    const id = this.sessionId.trim();
    if (id === '') {
      this.error = translate('settings.pairing.errorNoSession');
      return;
    }
    if (accept && !this.verified) {
      this.error = translate('settings.pairing.errorVerifySasBeforeConfirm');
      return;
    }
    this.busy = true;
    try {
      const r = (await confirmPairingSession(this.transport, id, accept)) as PairingStatus;
      this.#take(r);
      if (r.status === 'completed' || r.status === 'rejected') {
        this.statusLine = statusLine(r.status, r.client_device_id);
        this.stop();
      } else {
        this.statusLine = r.status;
      }
    } catch (err) {
      this.error = describePairingError(err);
    } finally {
      this.busy = false;
    }
  }

  // Through the shell, which clears the clipboard after 30 s; the page never reads it back.
  async copy(which: 'code' | 'pin') {
    const value = which === 'code' ? this.sessionCode : this.pin;
    if (value.trim() === '') return;
    try {
      await shellInvoke('plugin:clipboard-manager|write_text', { text: value });
    } catch {
      this.error = translate('common.copyFailed');
      return;
    }
    if (which === 'code') this.codeCopied = true;
    else this.pinCopied = true;
    const id = setTimeout(() => {
      this.#copyTimers.delete(id);
      if (which === 'code') this.codeCopied = false;
      else this.pinCopied = false;
    }, COPIED_MS);
    this.#copyTimers.add(id);
  }

  // Called whenever the link may have changed; a render overtaken by a newer one is dropped.
  async renderQr(link: string | undefined) {
    const run = ++this.#qrRun;
    if (link === undefined) {
      this.qrImage = '';
      this.qrError = '';
      return;
    }
    try {
      // A CommonJS package: its functions may sit on the default export.
      const qr = await import('qrcode');
      const toDataURL = qr.toDataURL ?? qr.default.toDataURL;
      const image = await toDataURL(link, { width: 320, margin: 1, errorCorrectionLevel: 'M', type: 'image/png' });
      if (run !== this.#qrRun) return;
      this.qrImage = image;
      this.qrError = '';
    } catch (err) {
      if (run !== this.#qrRun) return;
      this.qrImage = '';
      this.qrError = err instanceof Error ? err.message : String(err);
    }
  }
}
