// The sizes the board lays out by, kept as React state: whether a media query matches, the
// window's size or height, an element's width and the room from an element's top down to the
// window's bottom.
import { useEffect, useLayoutEffect, useRef, useState, type RefObject } from "react";

export function useMedia(q: string): boolean {
  const get = () => typeof matchMedia === "function" && matchMedia(q).matches;
  const [m, setM] = useState(get);
  useEffect(() => {
    if (typeof matchMedia !== "function") return;
    const mq = matchMedia(q);
    const on = () => setM(mq.matches);
    mq.addEventListener("change", on);
    on();
    return () => mq.removeEventListener("change", on);
  }, [q]);
  return m;
}
export function useWindowSize(): { width: number; height: number } {
  const get = () => ({ width: typeof innerWidth === "number" ? innerWidth : 1280, height: typeof innerHeight === "number" ? innerHeight : 800 });
  const [size, setSize] = useState(get);
  useEffect(() => {
    const on = () => setSize((was) => {
      const now = get();
      return now.width === was.width && now.height === was.height ? was : now;
    });
    addEventListener("resize", on);
    on();
    return () => removeEventListener("resize", on);
  }, []);
  return size;
}
export function useWindowHeight(): number {
  const [h, setH] = useState(() => (typeof innerHeight === "number" ? innerHeight : 800));
  useEffect(() => {
    const on = () => setH(innerHeight);
    addEventListener("resize", on);
    return () => removeEventListener("resize", on);
  }, []);
  return h;
}
export function useWidth<T extends HTMLElement>(): [RefObject<T | null>, number] {
  const ref = useRef<T>(null);
  const [w, setW] = useState(0);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    setW(Math.floor(el.getBoundingClientRect().width));
    if (typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(() => setW(Math.floor(el.getBoundingClientRect().width)));
    ro.observe(el);
    return () => ro.disconnect();
  }, []);
  return [ref, w];
}

// The window's height less the page's height above the element's top (as laid out, the page
// scrolled back to its start): what the element may take to reach the window's bottom. Read again
// when the window or a box around the element changes size (a bar above it wrapping, say). The
// ref is a callback: the element may come and go.
export function useRoomBelow<T extends HTMLElement>(): [(el: T | null) => void, number] {
  const [el, setEl] = useState<T | null>(null);
  const [room, setRoom] = useState(() => (typeof innerHeight === "number" ? innerHeight : 800));
  useLayoutEffect(() => {
    if (!el) return;
    const read = () => setRoom(Math.floor(innerHeight - (el.getBoundingClientRect().top + scrollY)));
    read();
    addEventListener("resize", read);
    const ro = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(read);
    for (let up = el.parentElement; up && ro; up = up.parentElement) ro.observe(up);
    return () => {
      removeEventListener("resize", read);
      ro?.disconnect();
    };
  }, [el]);
  return [setEl, room];
}
