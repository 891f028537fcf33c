// "Export image": the poster's shape, width, parts and byline, a preview, and saving it.
import { useEffect, useRef, useState } from "react";
import { inShell } from "../shell/bridge";
import { revealFile } from "../shell/shell";
import { copyPng, cropAvatar, readExport, savePng, SHAPES, validWidth, WIDTHS, writeExport, type ExportSettings } from "./export";
import { drawPoster, posterPng, type PosterInput } from "./poster";
import { fileName, posterTitle } from "./texts";

const PARTS: [keyof Pick<ExportSettings, "table" | "traces" | "map" | "notes">, string][] = [
  ["table", "Table"], ["traces", "Traces"], ["map", "Map"], ["notes", "Notes"],
];

function useImage(src: string | null): HTMLImageElement | null {
  const [img, setImg] = useState<HTMLImageElement | null>(null);
  useEffect(() => {
    if (!src) return setImg(null);
    const i = new Image();
    i.onload = () => setImg(i);
    i.onerror = () => setImg(null);
    i.src = src;
  }, [src]);
  return img;
}

export function ExportDialog({ input, storage, onClose }: { input: Omit<PosterInput, "settings" | "avatar">; storage: Storage | null; onClose(): void }) {
  const [s, setS] = useState<ExportSettings>(() => readExport(storage));
  const [typed, setTyped] = useState(String(s.width));
  const [busy, setBusy] = useState<"" | "save" | "copy">("");
  const [said, setSaid] = useState<{ text: string; path: string | null } | null>(null);
  const [fit, setFit] = useState(true);
  const preview = useRef<HTMLCanvasElement>(null);
  const avatar = useImage(s.byline.show ? s.byline.avatar : null);
  const set = (next: ExportSettings) => {
    setS(next);
    writeExport(storage, next);
  };
  const full: PosterInput = { ...input, settings: s, avatar };
  const name = fileName(posterTitle(input.path, input.cmp.laps.map((l) => ({ tla: l.tla, lap: l.lap, lapTime: l.lapTime }))));
  useEffect(() => {
    if (!preview.current) return;
    try {
      // fitted, the preview is drawn at screen size; at 100 % at the poster's own
      drawPoster(preview.current, fit ? { ...full, settings: { ...s, width: Math.min(s.width, 1280) } } : full);
    } catch (e) {
      setSaid({ text: String((e as Error).message ?? e), path: null });
    }
  });
  useEffect(() => {
    const on = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.stopPropagation();
        onClose();
      }
    };
    document.addEventListener("keydown", on, true);
    return () => document.removeEventListener("keydown", on, true);
  }, [onClose]);
  const save = async () => {
    setBusy("save");
    try {
      const png = await posterPng(full);
      const r = await savePng(png, name);
      setSaid(r);
    } catch (e) {
      setSaid({ text: "Couldn't save: " + String((e as Error)?.message ?? e), path: null });
    } finally {
      setBusy("");
    }
  };
  const copy = async () => {
    setBusy("copy");
    try {
      setSaid({ text: await copyPng(await posterPng(full)), path: null });
    } catch (e) {
      setSaid({ text: "Couldn't copy: " + String((e as Error)?.message ?? e), path: null });
    } finally {
      setBusy("");
    }
  };
  const shell = inShell();
  return (
    <div className="telemetry-export-dialog" role="dialog" aria-label="Export image">
      <div className="telemetry-export-controls">
        <fieldset>
          <legend>Shape</legend>
          {SHAPES.map(([shape, label, title]) => (
            <label key={shape} title={title}>
              <input type="radio" name="export-shape" checked={s.shape === shape} onChange={() => set({ ...s, shape })} /> {label}
            </label>
          ))}
        </fieldset>
        <fieldset>
          <legend>Width</legend>
          {WIDTHS.map((w) => (
            <label key={w}>
              <input type="radio" name="export-width" checked={s.width === w} onChange={() => (set({ ...s, width: w }), setTyped(String(w)))} /> {w} px
            </label>
          ))}
          <input
            aria-label="Width in pixels"
            inputMode="numeric"
            value={typed}
            onChange={(e) => {
              setTyped(e.target.value);
              const w = validWidth(e.target.value);
              if (w !== null) set({ ...s, width: w });
            }}
          />
        </fieldset>
        <fieldset>
          <legend>Parts</legend>
          {PARTS.map(([k, label]) => (
            <button key={k} type="button" aria-pressed={s[k]} onClick={() => set({ ...s, [k]: !s[k] })}>
              {(s[k] ? "Leave out the " : "Show the ") + label.toLowerCase()}
            </button>
          ))}
        </fieldset>
        <fieldset>
          <legend>Byline</legend>
          <label>
            <input type="checkbox" checked={s.byline.show} onChange={(e) => set({ ...s, byline: { ...s.byline, show: e.target.checked } })} /> Byline
          </label>
          <input aria-label="Name" placeholder="Your name" value={s.byline.name} onChange={(e) => set({ ...s, byline: { ...s.byline, name: e.target.value.slice(0, 80) } })} />
          <input aria-label="Handle" placeholder="@handle" value={s.byline.handle} onChange={(e) => set({ ...s, byline: { ...s.byline, handle: e.target.value.slice(0, 80) } })} />
          <input
            aria-label="Picture"
            type="file"
            accept="image/*"
            onChange={async (e) => {
              const f = e.target.files?.[0];
              if (!f) return;
              try {
                set({ ...s, byline: { ...s.byline, avatar: await cropAvatar(f) } });
              } catch (err) {
                setSaid({ text: "Couldn't read the picture: " + String((err as Error)?.message ?? err), path: null });
              }
            }}
          />
        </fieldset>
        <div className="telemetry-export-actions">
          <button type="button" disabled={busy !== ""} onClick={save}>{busy === "save" ? "Saving…" : shell ? "Save PNG…" : "Download PNG"}</button>
          <button type="button" disabled={busy !== ""} onClick={copy}>{busy === "copy" ? "Copying…" : "Copy"}</button>
          <button type="button" title={fit ? "The image at its own size" : "The whole image in view"} onClick={() => setFit(!fit)}>{fit ? "100%" : "Fit"}</button>
          <button type="button" onClick={onClose}>Close (Esc)</button>
        </div>
        {said && (
          <div className="export-said" role="status">
            {said.text}
            {said.path && (
              <button type="button" onClick={() => revealFile(said.path!).catch(() => {})}>Show in folder</button>
            )}
          </div>
        )}
      </div>
      <div className={"telemetry-export-preview" + (fit ? " telemetry-fit" : "")}>
        <canvas ref={preview} data-file={name} />
      </div>
    </div>
  );
}
