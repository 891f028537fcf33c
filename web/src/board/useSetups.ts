// The setups list and the open setup of a kind as React state over browser storage: writes go
// to storage and to memory at once (a failed write keeps the memory current), another window's
// change of the list arrives through storage events.
import { useCallback, useEffect, useRef, useState } from "react";
import { readOpen, readSetups, SETUPS_KEY, parseSetups, writeOpen, writeSetups, type KeyStore, type Kind, type Setup } from "./setups";

export interface StorageHost {
  store: KeyStore;
  listen(cb: (key: string | null, value: string | null) => void): () => void;
}

function pageStorage(): KeyStore {
  try {
    return window.localStorage;
  } catch {
    // storage turned off: the board still works, from memory only
    return { getItem: () => null, setItem: () => {}, removeItem: () => {} };
  }
}

export function browserStorage(): StorageHost {
  return {
    store: pageStorage(),
    listen(cb) {
      const on = (e: StorageEvent) => cb(e.key, e.newValue);
      window.addEventListener("storage", on);
      return () => window.removeEventListener("storage", on);
    },
  };
}

export function useSetups(host: StorageHost, kind: Kind) {
  const [list, setListState] = useState<Setup[]>(() => readSetups(host.store));
  const listRef = useRef(list);
  listRef.current = list;
  const [openId, setOpenState] = useState<string | null>(() => readOpen(host.store, kind, list));
  useEffect(() => setOpenState(readOpen(host.store, kind, listRef.current)), [host, kind]);
  useEffect(
    () =>
      host.listen((key, value) => {
        if (key !== null && key !== SETUPS_KEY) return;
        const next = key === null ? [] : parseSetups(value);
        listRef.current = next;
        setListState(next);
      }),
    [host],
  );
  const setList = useCallback(
    (next: Setup[]) => {
      listRef.current = next;
      setListState(next);
      writeSetups(host.store, next);
    },
    [host],
  );
  const setOpen = useCallback(
    (id: string | null) => {
      setOpenState(id);
      writeOpen(host.store, kind, id);
    },
    [host, kind],
  );
  const open = openId !== null && list.some((s) => s.id === openId) ? list.find((s) => s.id === openId)! : null;
  return { list, listRef, open, openId: open ? openId : null, setList, setOpen };
}
