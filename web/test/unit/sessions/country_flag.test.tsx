// Meeting names to flags: the listed names, shared countries, and unknown names.
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { CountryFlag, FLAGS, flagCountry } from "../../../src/sessions/countryFlag";

const NAMES = [
  "Abu Dhabi", "Australian", "Austrian", "Azerbaijan", "Bahrain", "Barcelona", "Barcelona-Catalunya", "Belgian", "Brazilian", "Brazil",
  "British", "70th Anniversary", "Canadian", "Chinese", "Dutch", "Emilia Romagna", "Italian", "Tuscan", "Hungarian", "Japanese",
  "Las Vegas", "Miami", "United States", "Mexico City", "Mexican", "Monaco", "Portuguese", "Qatar", "Saudi Arabian", "Singapore",
  "Spanish", "São Paulo", "Turkish", "French", "German", "Eifel", "Russian", "Styrian", "Sakhir",
];

describe("country flags", () => {
  it("every listed meeting has a drawn flag, with or without \" Grand Prix\"", () => {
    for (const n of NAMES) {
      const c = flagCountry(`${n} Grand Prix`);
      expect(c, n).not.toBeNull();
      expect(flagCountry(n)).toBe(c);
      expect(FLAGS[c!]!.length, n).toBeGreaterThan(0);
    }
  });

  it.each([
    [["Las Vegas", "Miami", "United States"], "us"], [["Italian", "Emilia Romagna", "Tuscan"], "it"], [["Brazilian", "Brazil", "São Paulo"], "br"],
    [["British", "70th Anniversary"], "gb"], [["Bahrain", "Sakhir"], "bh"], [["German", "Eifel"], "de"], [["Austrian", "Styrian"], "at"],
    [["Spanish", "Barcelona", "Barcelona-Catalunya"], "es"], [["Mexico City", "Mexican"], "mx"],
  ] as const)("%j share one flag", (names, c) => expect(names.map((n) => flagCountry(`${n} Grand Prix`))).toEqual(names.map(() => c)));

  it("an unknown, empty or missing name draws an empty frame", () => {
    for (const n of ["Atlantis Grand Prix", "", null, undefined, "grand prix"]) {
      expect(flagCountry(n)).toBeNull();
      const html = renderToStaticMarkup(<CountryFlag meeting={n} />);
      expect(html.match(/<(rect|circle|polygon)/g)).toEqual(["<rect"]); // the frame alone
    }
    expect(renderToStaticMarkup(<CountryFlag meeting="Japanese Grand Prix" />)).toContain('<circle cx="15" cy="10" r="6" fill="#bc002d"');
  });
});
