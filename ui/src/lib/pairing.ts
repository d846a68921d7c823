// The host side of device pairing without the page: the pairing link in the QR code, the status
// table, and how a refused pairing command becomes a text.
import { relayErrorMessage } from './invoke';
import { translate } from './i18n';
import { errorText, isUntrustedRelayText } from './settings';

export type Transport = 'p2p' | 'relay';

// What check_pairing_session and confirm_pairing_session resolve with.
export interface PairingStatus {
  status: string;
  session_id?: string;
  sas_words?: string[];
  client_device_id?: string;
}

export interface PairingStart {
  relay_url: string;
  session_id: string;
  session_code: string;
  pin: string;
  expires_at_ms: number;
}

const STATUSES: Record<string, { line: string; next: string }> = {
  waiting_client: { line: 'settings.pairing.statusWaitingClient', next: 'settings.pairing.nextActionWaitingClient' },
  waiting_join_confirmation: {
    line: 'settings.pairing.statusWaitingJoinConfirmation', next: 'settings.pairing.nextActionWaitingJoinConfirmation',
  },
  awaiting_host_confirmation: {
    line: 'settings.pairing.statusAwaitingHostConfirmation', next: 'settings.pairing.nextActionAwaitingHostConfirmation',
  },
  ready_to_finalize: { line: 'settings.pairing.statusReadyToFinalize', next: 'settings.pairing.nextActionReadyToFinalize' },
  completed: { line: 'settings.pairing.statusCompleted', next: 'settings.pairing.nextActionCompleted' },
  rejected: { line: 'settings.pairing.statusRejected', next: 'settings.pairing.nextActionRejected' },
  expired: { line: 'settings.pairing.statusExpired', next: 'settings.pairing.nextActionExpired' },
};

export const hostMayConfirm = (status: string) => status === 'awaiting_host_confirmation' || status === 'ready_to_finalize';
export const stopsPolling = (status: string) => status === 'completed' || status === 'rejected' || status === 'expired';

// The line a status check shows; an unknown status shows its own code.
export function statusLine(status: string, deviceId: string | undefined): string {
  const known = Object.hasOwn(STATUSES, status) ? STATUSES[status] : undefined;
  return known ? translate(known.line, { deviceId: deviceId ?? '' }) : status;
}

export function nextActionKey(status: string, hasSessionCode: boolean): string {
  if (!hasSessionCode || !Object.hasOwn(STATUSES, status)) return 'settings.pairing.nextActionUnknown';
  return STATUSES[status].next;
}

// The QR code's content: form-encoded, so a colon is %3A, a slash %2F and a blank a plus sign.
export function pairingLink(transport: Transport, sessionRelayUrl: string, sessionCode: string, pin: string): string | undefined {
  const session = sessionCode.trim();
  const code = pin.trim();
  if (session === '' || code === '') return undefined;
  const query = new URLSearchParams();
  if (transport === 'p2p') {
    query.append('mode', 'p2p');
  } else {
    const relay = sessionRelayUrl.trim();
    if (relay === '') return undefined;
    query.append('relay', relay);
  }
  query.append('session', session);
  query.append('pin', code);
  return `quillborn://pair?${query.toString()}`;
}

export function describePairingError(rejection: unknown): string {
  const text = errorText(rejection);
  const relay = relayErrorMessage(text);
  if (relay) return relay;
  if (isUntrustedRelayText(text)) return translate('settings.sync.relayUntrusted');
  return text;
}
