// A meeting's country flag, simplified and drawn here on a 30 × 20 field: the meeting name
// without " Grand Prix" picks the country; meetings of one country share its flag; an unknown
// name draws an empty frame.
type Shape =
  | { r: [number, number, number, number]; f: string }
  | { c: [number, number, number]; f: string }
  | { p: string; f: string };

const h = (...cs: [string, number][]): Shape[] => {
  const total = cs.reduce((a, [, w]) => a + w, 0);
  let y = 0;
  return cs.map(([f, w]) => {
    const s: Shape = { r: [0, y, 30, (w / total) * 20], f };
    y += (w / total) * 20;
    return s;
  });
};
const v = (...cs: string[]): Shape[] => cs.map((f, i) => ({ r: [(i * 30) / cs.length, 0, 30 / cs.length, 20], f }));
const star = (cx: number, cy: number, r: number): string => {
  const pts: string[] = [];
  for (let i = 0; i < 10; i++) {
    const a = -Math.PI / 2 + (i * Math.PI) / 5;
    const rr = i % 2 ? r * 0.4 : r;
    pts.push(`${(cx + rr * Math.cos(a)).toFixed(2)},${(cy + rr * Math.sin(a)).toFixed(2)}`);
  }
  return pts.join(" ");
};
const UNION: Shape[] = [
  { r: [0, 0, 30, 20], f: "#012169" },
  { p: "0,0 3,0 30,18 30,20 27,20 0,2", f: "#fff" },
  { p: "30,0 27,0 0,18 0,20 3,20 30,2", f: "#fff" },
  { p: "0,0 1.5,0 30,19 30,20 28.5,20 0,1", f: "#c8102e" },
  { p: "30,0 28.5,0 0,19 0,20 1.5,20 30,1", f: "#c8102e" },
  { r: [12, 0, 6, 20], f: "#fff" },
  { r: [0, 7, 30, 6], f: "#fff" },
  { r: [13, 0, 4, 20], f: "#c8102e" },
  { r: [0, 8, 30, 4], f: "#c8102e" },
];
const scaled = (shapes: Shape[], k: number): Shape[] =>
  shapes.map((s) =>
    "r" in s ? { r: s.r.map((x) => x * k) as [number, number, number, number], f: s.f }
      : "p" in s ? { p: s.p.split(" ").map((xy) => xy.split(",").map((n) => Number(n) * k).join(",")).join(" "), f: s.f }
      : { c: s.c.map((x) => x * k) as [number, number, number], f: s.f },
  );
const usStripes = Array.from({ length: 13 }, (_, i): Shape => ({ r: [0, (i * 20) / 13, 30, 20 / 13], f: i % 2 ? "#fff" : "#b22234" }));

export const FLAGS: Record<string, Shape[]> = {
  ae: [...h(["#00732f", 1], ["#fff", 1], ["#000", 1]), { r: [0, 0, 7.5, 20], f: "#ff0000" }],
  au: [{ r: [0, 0, 30, 20], f: "#012169" }, ...scaled(UNION, 0.5), { p: star(7.5, 15, 2.2), f: "#fff" }, { p: star(22.5, 4, 1), f: "#fff" }, { p: star(25, 9, 1), f: "#fff" }, { p: star(22.5, 16, 1), f: "#fff" }, { p: star(20, 9.5, 1), f: "#fff" }],
  at: h(["#c8102e", 1], ["#fff", 1], ["#c8102e", 1]),
  az: [...h(["#0092bc", 1], ["#e4002b", 1], ["#00af66", 1]), { c: [14.5, 10, 2.4], f: "#fff" }, { c: [15.2, 10, 1.9], f: "#e4002b" }],
  bh: [{ r: [0, 0, 30, 20], f: "#ce1126" }, { p: "0,0 8,0 11,2 8,4 11,6 8,8 11,10 8,12 11,14 8,16 11,18 8,20 0,20", f: "#fff" }],
  es: h(["#aa151b", 1], ["#f1bf00", 2], ["#aa151b", 1]),
  be: v("#000", "#fdda24", "#ef3340"),
  br: [{ r: [0, 0, 30, 20], f: "#009c3b" }, { p: "15,2 28,10 15,18 2,10", f: "#ffdf00" }, { c: [15, 10, 4.2], f: "#002776" }],
  gb: UNION,
  ca: [...v("#d80621", "#fff", "#fff", "#d80621"), { p: "15,4 16.5,7.5 18.5,7 17.5,11 19,10.5 15.5,14 15.5,16 14.5,16 14.5,14 11,10.5 12.5,11 11.5,7 13.5,7.5", f: "#d80621" }],
  cn: [{ r: [0, 0, 30, 20], f: "#ee1c25" }, { p: star(5, 5, 3), f: "#ffff00" }, { p: star(10, 2, 1), f: "#ffff00" }, { p: star(12, 4, 1), f: "#ffff00" }, { p: star(12, 7, 1), f: "#ffff00" }, { p: star(10, 9, 1), f: "#ffff00" }],
  nl: h(["#ae1c28", 1], ["#fff", 1], ["#21468b", 1]),
  it: v("#009246", "#fff", "#ce2b37"),
  hu: h(["#ce2939", 1], ["#fff", 1], ["#477050", 1]),
  jp: [{ r: [0, 0, 30, 20], f: "#fff" }, { c: [15, 10, 6], f: "#bc002d" }],
  us: [...usStripes, { r: [0, 0, 12, (20 / 13) * 7], f: "#3c3b6e" }],
  mx: [...v("#006847", "#fff", "#ce1126"), { c: [15, 10, 2.5], f: "#8c5a2b" }],
  mc: h(["#ce1126", 1], ["#fff", 1]),
  pt: [{ r: [0, 0, 12, 20], f: "#006600" }, { r: [12, 0, 18, 20], f: "#ff0000" }, { c: [12, 10, 4], f: "#ffcc00" }],
  qa: [{ r: [0, 0, 30, 20], f: "#8a1538" }, { p: "0,0 9,0 11,1.1 9,2.2 11,3.3 9,4.4 11,5.5 9,6.6 11,7.7 9,8.8 11,10 9,11.1 11,12.2 9,13.3 11,14.4 9,15.5 11,16.6 9,17.7 11,18.8 9,20 0,20", f: "#fff" }],
  sa: [{ r: [0, 0, 30, 20], f: "#006c35" }, { r: [8, 13, 14, 1], f: "#fff" }, { r: [9, 7, 12, 3], f: "#fff" }],
  sg: [...h(["#ef3340", 1], ["#fff", 1]), { c: [7, 5, 3.2], f: "#fff" }, { c: [8.3, 5, 3], f: "#ef3340" }],
  tr: [{ r: [0, 0, 30, 20], f: "#e30a17" }, { c: [11, 10, 5], f: "#fff" }, { c: [12.3, 10, 4], f: "#e30a17" }, { p: star(18, 10, 2.2), f: "#fff" }],
  fr: v("#002654", "#fff", "#ce1126"),
  de: h(["#000", 1], ["#dd0000", 1], ["#ffce00", 1]),
  ru: h(["#fff", 1], ["#0039a6", 1], ["#d52b1e", 1]),
};

const COUNTRY: Record<string, string> = {
  "Abu Dhabi": "ae", Australian: "au", Austrian: "at", Styrian: "at", Azerbaijan: "az", Bahrain: "bh", Sakhir: "bh",
  Barcelona: "es", "Barcelona-Catalunya": "es", Spanish: "es", Belgian: "be", Brazilian: "br", Brazil: "br", "São Paulo": "br",
  British: "gb", "70th Anniversary": "gb", Canadian: "ca", Chinese: "cn", Dutch: "nl", "Emilia Romagna": "it", Italian: "it",
  Tuscan: "it", Hungarian: "hu", Japanese: "jp", "Las Vegas": "us", Miami: "us", "United States": "us", "Mexico City": "mx",
  Mexican: "mx", Monaco: "mc", Portuguese: "pt", Qatar: "qa", "Saudi Arabian": "sa", Singapore: "sg", Turkish: "tr",
  French: "fr", German: "de", Eifel: "de", Russian: "ru",
};

export function flagCountry(meeting: string | null | undefined): string | null {
  if (typeof meeting !== "string") return null;
  return COUNTRY[meeting.replace(/ Grand Prix$/, "").trim()] ?? null;
}

export function CountryFlag({ meeting, size = 20 }: { meeting: string | null | undefined; size?: number }) {
  const shapes = FLAGS[flagCountry(meeting) ?? ""] ?? [];
  return (
    <svg className="country-flag" viewBox="0 0 30 20" width={(size * 3) / 2} height={size} aria-hidden="true" data-country={flagCountry(meeting) ?? ""}>
      {shapes.map((s, i) =>
        "r" in s ? <rect key={i} x={s.r[0]} y={s.r[1]} width={s.r[2]} height={s.r[3]} fill={s.f} />
          : "c" in s ? <circle key={i} cx={s.c[0]} cy={s.c[1]} r={s.c[2]} fill={s.f} />
          : <polygon key={i} points={s.p} fill={s.f} />,
      )}
      <rect x="0.25" y="0.25" width="29.5" height="19.5" fill="none" stroke="currentColor" strokeOpacity="0.25" strokeWidth="0.5" />
    </svg>
  );
}
