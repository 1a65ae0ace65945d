// The title bar's account button: the avatar with its menu when signed in,
// a sign-in button that opens the settings when signed out.

import { useEffect, useRef, useState } from 'react';
import { accountStore, logout, refreshAccount } from '../../../stores/account';
import { useStore } from '../../../stores/store';
import { Icon } from '../icons';

const GRADIENT = 'bg-gradient-to-br from-indigo-500 to-purple-500';

export function AccountButton({ onOpenSettings }: { onOpenSettings: () => void }) {
  const status = useStore(accountStore, (s) => s.status);
  const [menuOpen, setMenuOpen] = useState(false);
  const area = useRef<HTMLDivElement>(null);

  useEffect(() => {
    void refreshAccount();
  }, []);

  useEffect(() => {
    if (!menuOpen) return;
    const onPress = (e: MouseEvent) => {
      if (!area.current?.contains(e.target as Node)) setMenuOpen(false);
    };
    document.addEventListener('mousedown', onPress);
    return () => document.removeEventListener('mousedown', onPress);
  }, [menuOpen]);

  if (!status) return null;
  const user = status.isLoggedIn ? status.user : null;
  if (!user) {
    return (
      <button
        type="button"
        aria-label="登录"
        onClick={onOpenSettings}
        className="flex h-10 w-10 items-center justify-center text-neutral-500 hover:text-indigo-500 dark:text-neutral-400"
      >
        <Icon name="person" size={18} />
      </button>
    );
  }

  const name = user.nickname || user.username;
  return (
    <div ref={area} className="relative flex h-10 items-center px-2">
      <button
        type="button"
        aria-label="账号"
        aria-expanded={menuOpen}
        onClick={() => setMenuOpen((open) => !open)}
        className={`flex h-7 w-7 items-center justify-center overflow-hidden rounded-full text-xs font-semibold text-white ${GRADIENT}`}
      >
        {user.avatarUrl ? <img src={user.avatarUrl} alt="" className="h-full w-full object-cover" /> : (name.charAt(0) || '?').toUpperCase()}
      </button>
      {menuOpen && (
        <div
          role="menu"
          data-testid="account-menu"
          className="absolute top-10 right-0 z-30 w-[220px] rounded-xl border border-neutral-200 bg-white p-2 shadow-lg dark:border-neutral-700 dark:bg-neutral-800"
        >
          <div className="px-2 py-1.5">
            <div className="truncate font-medium text-neutral-800 dark:text-neutral-100">{name}</div>
            {user.email && <div className="truncate text-xs text-neutral-500">{user.email}</div>}
          </div>
          <div className="my-1 h-px bg-neutral-200 dark:bg-neutral-700" />
          <button
            type="button"
            role="menuitem"
            onClick={() => {
              setMenuOpen(false);
              onOpenSettings();
            }}
            className="flex w-full items-center gap-2 rounded-lg px-2 py-1.5 text-left hover:bg-neutral-100 dark:hover:bg-neutral-700"
          >
            <Icon name="gear" size={14} />
            账号设置
          </button>
          <button
            type="button"
            role="menuitem"
            onClick={() => {
              setMenuOpen(false);
              void logout();
            }}
            className="flex w-full items-center gap-2 rounded-lg px-2 py-1.5 text-left text-red-500 hover:bg-neutral-100 dark:hover:bg-neutral-700"
          >
            <Icon name="logOut" size={14} />
            退出登录
          </button>
        </div>
      )}
    </div>
  );
}
