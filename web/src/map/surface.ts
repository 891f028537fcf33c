// The cars' surface shader: a physical material whose colour, roughness, metalness and clear
// coat come per pixel from the car's palette row and, on the body, from the livery atlas; paint
// overridden by bare carbon, wings and halo by position; a carbon weave; the helmet's crown;
// vertex occlusion; two filmic tone curves mixed by saturation.
import { DoubleSide, MeshPhysicalMaterial, type Texture } from "three";
import { LEVELS, MAP_H, MAP_W } from "./atlas";
import { HELMET_AT, HELMET_RADII, HELMET_TILT } from "./carModel";
import { REGION } from "./liveries";

const f = (x: number) => (Number.isInteger(x) ? x.toFixed(1) : String(x));

const VERTEX_HEAD = /* glsl */ `
attribute float region;
attribute float ao;
attribute float carSlot;
flat varying float vRegion;
flat varying float vSlot;
varying float vAo;
varying vec3 vCar;
varying vec3 vCarN;
`;

const VERTEX_BODY = /* glsl */ `
vRegion = region;
vSlot = carSlot;
vAo = ao;
vCar = position;
vCarN = normal;
`;

const levels = LEVELS.map((l) => `vec4(${f(l.x)}, ${f(l.y)}, ${f(l.w)}, ${f(l.h)})`).join(", ");

const FRAGMENT_HEAD = /* glsl */ `
uniform sampler2D carPalette;
uniform sampler2D carAtlas;
flat varying float vRegion;
flat varying float vSlot;
varying float vAo;
varying vec3 vCar;
varying vec3 vCarN;
const vec4 ATLAS_LEVEL[5] = vec4[5](${levels});

vec4 palA(int r) { return texelFetch(carPalette, ivec2(r * 2, int(vSlot + 0.5)), 0); }
vec4 palB(int r) { return texelFetch(carPalette, ivec2(r * 2 + 1, int(vSlot + 0.5)), 0); }
// a step one pixel wide at e
float pxStep(float v, float e, float w) { return clamp((v - e) / max(w, 1e-6) + 0.5, 0.0, 1.0); }

// The paint of the body from one map of the atlas at uv: the two dominant slots of the four
// nearest texels by bilinear weight, and the coverage between them from the edge values.
void paintAt(vec2 uv, float row, float lvl, float pxTexels, out vec4 a, out vec4 b) {
  vec4 L = ATLAS_LEVEL[int(lvl)];
  vec2 t = uv * L.zw - 0.5;
  vec2 i0 = floor(t), fr = t - i0;
  int slots[4];
  float wts[4];
  float dist[4];
  for (int k = 0; k < 4; k++) {
    vec2 o = vec2(float(k & 1), float(k >> 1));
    vec2 c = clamp(i0 + o, vec2(0.0), L.zw - 1.0);
    vec2 e = texelFetch(carAtlas, ivec2(L.xy + c + vec2(0.0, row * ${f(MAP_H)})), 0).rg;
    slots[k] = int(e.r * 255.0 + 0.5);
    dist[k] = e.g * 1.5;
    wts[k] = (o.x > 0.5 ? fr.x : 1.0 - fr.x) * (o.y > 0.5 ? fr.y : 1.0 - fr.y);
  }
  int sa = slots[0], sb = slots[0];
  float wa = -1.0, wb = -1.0;
  for (int k = 0; k < 4; k++) {
    float w = 0.0;
    for (int j = 0; j < 4; j++) w += slots[j] == slots[k] ? wts[j] : 0.0;
    if (w > wa) { if (slots[k] != sa) { sb = sa; wb = wa; } sa = slots[k]; wa = w; }
    else if (slots[k] != sa && w > wb) { sb = slots[k]; wb = w; }
  }
  float sd = 0.0;
  for (int k = 0; k < 4; k++) sd += wts[k] * (slots[k] == sa ? dist[k] : -dist[k]);
  float cov = sa == sb ? 1.0 : clamp(0.5 + sd / max(pxTexels, 1e-4), 0.0, 1.0);
  int ra = sa == 0 ? ${REGION.carbon} : ${REGION.s1} + sa - 1;
  int rb = sb == 0 ? ${REGION.carbon} : ${REGION.s1} + sb - 1;
  a = mix(palA(rb), palA(ra), cov);
  b = mix(palB(rb), palB(ra), cov);
}

float levelOf(vec2 tex) {
  vec2 dx = dFdx(tex), dy = dFdy(tex);
  float s1 = length(dx), s2 = length(dy);
  float lo = max(min(s1, s2), 1e-6), hi = max(max(s1, s2), 1e-6);
  return clamp(floor(max(log2(lo), log2(hi) - 2.0) + 0.3), 0.0, 4.0);
}

vec3 toneNeutral(vec3 c) {
  const float start = 0.76;
  const float desat = 0.15;
  float x = min(c.r, min(c.g, c.b));
  float off = x < 0.08 ? x - 6.25 * x * x : 0.04;
  c -= off;
  float peak = max(c.r, max(c.g, c.b));
  if (peak < start) return c;
  float d = 1.0 - start;
  float np = 1.0 - d * d / (peak + d - start);
  c *= np / peak;
  float g = 1.0 - 1.0 / (desat * (peak - np) + 1.0);
  return mix(c, vec3(np), g);
}
vec3 toneFilmic(vec3 x) {
  return clamp((x * (2.51 * x + 0.03)) / (x * (2.43 * x + 0.59) + 0.14), 0.0, 1.0);
}
`;

// Replaces the colour, roughness and metalness reads of the physical shader.
const SURFACE = /* glsl */ `
int reg = int(vRegion + 0.5);
vec3 N = normalize(vCarN);
float ax = abs(vCar.x), cy = vCar.y, cz = vCar.z;
float wx = fwidth(ax), wy = fwidth(cy), wz = fwidth(cz);
vec2 sideUv = vec2((cz + 2.5) / 5.5, cy / 1.15);
vec2 topUv = vec2((cz + 2.5) / 5.5, ax / 0.92);
vec2 sideTex = sideUv * vec2(${f(MAP_W)}, ${f(MAP_H)});
vec2 topTex = topUv * vec2(${f(MAP_W)}, ${f(MAP_H)});
float sideLvl = levelOf(sideTex), topLvl = levelOf(topTex);
float sidePx = 0.5 * (length(dFdx(sideTex)) + length(dFdy(sideTex))) / exp2(sideLvl);
float topPx = 0.5 * (length(dFdx(topTex)) + length(dFdy(topTex))) / exp2(topLvl);
vec3 an = abs(N);
vec2 plane = an.x > an.y && an.x > an.z ? vCar.zy : (an.y > an.z ? vCar.xz : vCar.xy);
vec2 tow = plane * 160.0;
float towPx = max(fwidth(tow.x), fwidth(tow.y));
vec4 sa = palA(reg), sb = palB(reg);
if (reg == ${REGION.body}) {
  float layer = sb.z;
  vec4 a1, b1, a2, b2;
  paintAt(sideUv, layer * 2.0, sideLvl, sidePx, a1, b1);
  paintAt(topUv, layer * 2.0 + 1.0, topLvl, topPx, a2, b2);
  vec3 n8 = pow(an, vec3(8.0));
  float side = 1.0 - (1.0 - (n8.x + n8.z) / max(n8.x + n8.y + n8.z, 1e-6)) * max(pxStep(cy, 0.3, wy), pxStep(cz, 1.4, wz));
  side = clamp(side, 0.0, 1.0);
  sa = mix(a2, a1, side);
  sb = mix(b2, b1, side);
  // bare carbon, wings and halo over the paint
  float nose = (1.0 - pxStep(ax, 0.13, wx)) * pxStep(cy, 0.17, wy);
  float ahead = pxStep(cz, 1.95, wz) * (1.0 - nose);
  float carbon = max(max(1.0 - pxStep(cy, 0.075, wy), pxStep(ax, 0.6, wx) * (1.0 - pxStep(cy, 0.16, wy))),
                     max(max(ahead, 1.0 - pxStep(cz, -1.6, wz)), (1.0 - pxStep(cz, -1.45, wz)) * (1.0 - pxStep(cy, 0.42, wy)) * pxStep(ax, 0.14, wx)));
  sa = mix(sa, palA(${REGION.carbon}), carbon);
  sb = mix(sb, palB(${REGION.carbon}), carbon);
  float fwEnd = ahead * pxStep(ax, 0.8, wx);
  float fwFlap = ahead * (1.0 - pxStep(ax, 0.8, wx)) * pxStep(cy, 0.2, wy);
  float rw = (1.0 - pxStep(cz, -1.9, wz)) * pxStep(cy, 0.25, wy);
  float rwEnd = rw * pxStep(ax, 0.45, wx);
  float rwFlap = rw * (1.0 - pxStep(ax, 0.45, wx)) * pxStep(cy, 0.72, wy);
  float hoop = pxStep(cy, 0.705, wy) * pxStep(cz, -0.02, wz) * (1.0 - pxStep(cz, 0.82, wz)) * (1.0 - pxStep(ax, 0.32, wx));
  float pillar = (1.0 - pxStep(ax, 0.05, wx)) * pxStep(cy, 0.668, wy) * pxStep(cz, 0.5, wz) * (1.0 - pxStep(cz, 1.02, wz));
  sa = mix(sa, palA(${REGION.fwEnd}), fwEnd); sb = mix(sb, palB(${REGION.fwEnd}), fwEnd);
  sa = mix(sa, palA(${REGION.fwFlap}), fwFlap); sb = mix(sb, palB(${REGION.fwFlap}), fwFlap);
  sa = mix(sa, palA(${REGION.rwEnd}), rwEnd); sb = mix(sb, palB(${REGION.rwEnd}), rwEnd);
  sa = mix(sa, palA(${REGION.rwFlap}), rwFlap); sb = mix(sb, palB(${REGION.rwFlap}), rwFlap);
  float halo = max(hoop, pillar);
  sa = mix(sa, palA(${REGION.halo}), halo); sb = mix(sb, palB(${REGION.halo}), halo);
}
if (reg == ${REGION.lid}) {
  vec3 d = vCar - vec3(${f(HELMET_AT[0])}, ${f(HELMET_AT[1])}, ${f(HELMET_AT[2])});
  float hc = cos(${f(HELMET_TILT)}), hs = sin(${f(HELMET_TILT)});
  vec3 h = vec3(d.x, d.y * hc + d.z * hs, -d.y * hs + d.z * hc) / vec3(${f(HELMET_RADII[0])}, ${f(HELMET_RADII[1])}, ${f(HELMET_RADII[2])});
  if (normalize(h).y > 0.6) { sa = palA(${REGION.lidTop}); sb = palB(${REGION.lidTop}); }
}
// the carbon weave: tows alternating direction, flat where finer than a pixel
float weave = 0.5;
{
  vec2 cell = floor(tow);
  bool along = mod(cell.x + cell.y, 2.0) < 1.0;
  float w = 0.5 + 0.5 * cos(6.2831853 * (along ? tow.y : tow.x));
  weave = mix(0.5, w, clamp(1.5 - towPx, 0.0, 1.0));
}
float isCarbon = sb.w;
diffuseColor.rgb = sa.rgb * mix(1.0, 0.75 + 0.5 * weave, isCarbon);
float surfRough = clamp(sa.a + isCarbon * (0.12 - 0.24 * weave), 0.0, 1.0);
float surfMetal = sb.r;
float surfCoat = sb.g;
vec3 surfGlow = reg == ${REGION.light} ? sa.rgb * 1.8 : vec3(0.0);
`;

const OCCLUSION = /* glsl */ `
float ao2 = vAo * vAo;
reflectedLight.indirectDiffuse *= ao2;
reflectedLight.indirectSpecular *= ao2;
reflectedLight.directDiffuse *= mix(1.0, ao2, 0.5);
#if defined( USE_CLEARCOAT )
  clearcoatSpecularIndirect *= ao2;
#endif
`;

const TONE = /* glsl */ `
{
  vec3 c = gl_FragColor.rgb * 1.15;
  float mx = max(c.r, max(c.g, c.b)), mn = min(c.r, min(c.g, c.b));
  float sat = mx > 1e-4 ? (mx - mn) / mx : 0.0;
  gl_FragColor.rgb = mix(toneFilmic(c), toneNeutral(c), smoothstep(0.35, 0.8, sat));
}
`;

// The material of every car of a fleet, reading `palette` (a float RGBA texture, one row per
// car) and `atlas` (two bytes per texel: slot and edge value).
export function surfaceMaterial(palette: Texture, atlas: Texture, env: Texture | null): MeshPhysicalMaterial {
  const m = new MeshPhysicalMaterial({ color: 0xffffff, roughness: 0.5, metalness: 0, clearcoat: 1, clearcoatRoughness: 0.08, envMap: env, side: DoubleSide });
  m.toneMapped = false;
  m.onBeforeCompile = (shader) => {
    shader.uniforms.carPalette = { value: palette };
    shader.uniforms.carAtlas = { value: atlas };
    shader.vertexShader = shader.vertexShader.replace("#include <common>", "#include <common>\n" + VERTEX_HEAD).replace("#include <begin_vertex>", "#include <begin_vertex>\n" + VERTEX_BODY);
    shader.fragmentShader = shader.fragmentShader
      .replace("#include <common>", "#include <common>\n" + FRAGMENT_HEAD)
      .replace("#include <color_fragment>", SURFACE)
      .replace("#include <roughnessmap_fragment>", "float roughnessFactor = surfRough;")
      .replace("#include <metalnessmap_fragment>", "float metalnessFactor = surfMetal;")
      .replace("#include <lights_physical_fragment>", "#include <lights_physical_fragment>\n#ifdef USE_CLEARCOAT\nmaterial.clearcoat = surfCoat;\n#endif")
      .replace("#include <emissivemap_fragment>", "#include <emissivemap_fragment>\ntotalEmissiveRadiance = surfGlow;")
      .replace("#include <aomap_fragment>", OCCLUSION)
      .replace("#include <tonemapping_fragment>", TONE);
  };
  m.customProgramCacheKey = () => "trelvane-car";
  return m;
}
