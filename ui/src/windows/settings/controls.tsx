// Small controls the settings pages share.

import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { isSubmitEnter } from '../../lib/keys';
import type { AppConfig, KeyringNote } from '../../api/types';
import { settingsStore } from '../../stores/settings';
import { useStore } from '../../stores/store';
import { endRefusal, noteAnswer, useOnScreen, usePageLabel, useRefusal, valueText } from './refusals';

export function Switch({ on, label, onChange, disabled }: { on: boolean; label: string; onChange: (on: boolean) => void; disabled?: boolean }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      aria-label={label}
      disabled={disabled}
      onClick={() => onChange(!on)}
      className={`relative h-5 w-9 shrink-0 rounded-full transition-colors disabled:opacity-50 ${on ? 'bg-indigo-500' : 'bg-neutral-300 dark:bg-neutral-600'}`}
    >
      <span
        className={`absolute top-0.5 left-0.5 h-4 w-4 rounded-full bg-white shadow transition-transform ${on ? 'translate-x-4' : ''}`}
      />
    </button>
  );
}

export function SwitchRow(props: {
  title: string;
  line: string;
  on: boolean;
  onChange: (on: boolean) => void;
  highlighted?: boolean;
  disabled?: boolean;
  children?: ReactNode;
}) {
  return (
    <div
      className={`rounded-xl px-4 py-3 ${props.highlighted ? 'bg-indigo-50 dark:bg-indigo-500/10' : 'bg-neutral-50 dark:bg-white/5'}`}
    >
      <div className="flex items-center gap-3">
        <div className="min-w-0 flex-1">
          <div className="text-sm font-medium">{props.title}</div>
          <div className="text-xs text-neutral-500 dark:text-neutral-400">{props.line}</div>
        </div>
        <Switch on={props.on} label={props.title} onChange={props.onChange} disabled={props.disabled} />
      </div>
      {props.children}
    </div>
  );
}

export function Heading({ children }: { children: ReactNode }) {
  return <h3 className="mb-2 text-xs font-semibold tracking-wide text-neutral-500 dark:text-neutral-400">{children}</h3>;
}

export function Select(props: {
  label: string;
  value: string;
  options: readonly (readonly [string, string])[];
  onChange: (value: string) => void;
}) {
  return (
    <select
      aria-label={props.label}
      value={props.value}
      onChange={(e) => props.onChange(e.target.value)}
      className="w-full rounded-lg border border-neutral-200 bg-white px-3 py-2 text-sm dark:border-white/10 dark:bg-neutral-800"
    >
      {props.options.map(([value, label]) => (
        <option key={value} value={value}>
          {label}
        </option>
      ))}
    </select>
  );
}

// The field's own copy of a stored value: it follows the store while the
// field does not have the focus, so a late answer never rewrites what the
// user is typing.
export function useFieldCopy(stored: string): [string, (v: string) => void, { onFocus: () => void; onBlur: () => void }] {
  const [copy, setCopy] = useState(stored);
  const [focused, setFocused] = useState(false);
  useEffect(() => {
    if (!focused) setCopy(stored);
  }, [stored, focused]);
  return [copy, setCopy, { onFocus: () => setFocused(true), onBlur: () => setFocused(false) }];
}

export const fieldClass =
  'w-full rounded-lg border border-neutral-200 bg-white px-3 py-2 text-sm outline-none focus:border-indigo-400 dark:border-white/10 dark:bg-neutral-800';

// Why the field's last write was refused, under the field.
function FieldTrouble({ text, testId }: { text: string | null; testId: string }) {
  if (text === null) return null;
  return (
    <span role="alert" data-testid={testId} className="mt-1 block text-xs text-red-500">
      {text}
    </span>
  );
}

// A text field whose every change writes at once. A write that answers an
// error text (a value the back end refuses) shows it under the field, with
// the refused text kept in the field, while it holds (see refusals.ts).
export function LiveField(props: {
  name: string;
  label: string;
  stored: string;
  placeholder: string;
  mono?: boolean;
  onWrite: (value: string) => Promise<string | null> | undefined;
}) {
  const refusal = useRefusal(props.name);
  const [copy, setCopy, focus] = useFieldCopy(refusal?.value ?? props.stored);
  const page = usePageLabel();
  useOnScreen(props.name);
  return (
    <label className="block">
      <span className="mb-1 block text-xs text-neutral-500 dark:text-neutral-400">{props.label}</span>
      <input
        aria-label={props.label}
        value={copy}
        placeholder={props.placeholder}
        {...focus}
        onChange={(e) => {
          const value = e.target.value;
          setCopy(value);
          // Writes answer in the order they were made: the last one's answer stays.
          void props.onWrite(value)?.then((t) => noteAnswer(props.name, value, t, page));
        }}
        className={`${fieldClass} ${props.mono ? 'font-mono' : ''}`}
      />
      <FieldTrouble text={refusal?.reason ?? null} testId="field-trouble" />
    </label>
  );
}

// The answer to a write of a switch, a choice or a card, `name` its setting:
// the write goes out, and a reason (a change that runs unsaved, a refusal)
// shows beside the control that made it, while it holds (see refusals.ts).
export function useNotedWrite(name: string): (value: unknown, write: () => Promise<string | null>) => Promise<void> {
  const page = usePageLabel();
  useOnScreen(name);
  return (value, write) => write().then((t) => noteAnswer(name, valueText(value), t, page));
}

export function ControlNote({ name, className = 'mt-2' }: { name: string; className?: string }) {
  const refusal = useRefusal(name);
  if (!refusal) return null;
  return (
    <p role="alert" data-testid="control-note" data-name={name} className={`${className} text-xs text-red-500`}>
      {refusal.reason}
    </p>
  );
}

// Typed secrets not yet written, by field: saved when the window hides, its
// panel closes or its page goes, where the field gets no blur. A page that
// goes saves at once (`now`): it will not see a queued write's turn.
const unsavedSecrets = new Set<(now: boolean) => void>();

export function saveTypedSecrets(now = false): void {
  for (const save of [...unsavedSecrets]) save(now);
}

if (typeof document !== 'undefined') {
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'hidden') saveTypedSecrets();
  });
  window.addEventListener('pagehide', () => saveTypedSecrets(true));
}

// A secret: edits stay in the field's copy until it is left or Enter is
// pressed (or the window hides, or the field goes), and only a changed copy
// is written. A write that answers an error text (a key the back end
// refuses, or one the keyring would not take) shows it under the field, with
// the refused key kept in the field, while it holds (see refusals.ts); the
// refused key is not sent again unchanged.
export function SecretField(props: {
  name: string;
  label: string;
  stored: string;
  placeholder: string;
  onWrite: (value: string) => Promise<string | null>;
  writeNow: (value: string) => void;
}) {
  const refusal = useRefusal(props.name);
  // An empty key may be one the locked keyring holds: it says so until it reads.
  const keyringProblem = useStore(settingsStore, (s) => (s.config as AppConfig & KeyringNote).keyringProblem ?? null);
  const [copy, setCopy, focus] = useFieldCopy(refusal?.value ?? props.stored);
  const page = usePageLabel();
  useOnScreen(props.name);
  // What the latest render saw, for saves that come from outside React.
  const latest = useRef({ ...props, copy, refused: refusal?.value, page, sent: null as string | null });
  latest.current = { ...props, copy, refused: refusal?.value, page, sent: latest.current.sent };
  const commit = useCallback((now = false) => {
    const { copy: value, stored, refused, name, page: where, onWrite, writeNow, sent } = latest.current;
    if (value === sent || value === refused) return;
    if (value === stored) {
      // The key in use put back: nothing to write, and what was refused no
      // longer stands in its way.
      endRefusal(name);
      return;
    }
    latest.current.sent = value;
    if (now) {
      writeNow(value);
      return;
    }
    // Answered also when the field has gone meanwhile: the reason outlives it.
    void onWrite(value).then((t) => {
      latest.current.sent = null;
      noteAnswer(name, value, t, where);
    });
  }, []);
  useEffect(() => {
    unsavedSecrets.add(commit);
    return () => {
      unsavedSecrets.delete(commit);
      commit();
    };
  }, [commit]);
  return (
    <label className="block">
      <span className="mb-1 block text-xs text-neutral-500 dark:text-neutral-400">{props.label}</span>
      <input
        type="password"
        aria-label={props.label}
        value={copy}
        placeholder={props.placeholder}
        autoComplete="off"
        onFocus={focus.onFocus}
        onBlur={() => {
          focus.onBlur();
          commit();
        }}
        onChange={(e) => setCopy(e.target.value)}
        onKeyDown={(e) => {
          if (isSubmitEnter(e)) commit();
        }}
        className={fieldClass}
      />
      <FieldTrouble text={refusal?.reason ?? (props.stored === '' ? keyringProblem : null)} testId="secret-trouble" />
    </label>
  );
}
