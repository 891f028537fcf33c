// The sessions the real-engine fixtures pull, with the short names their captures go by.
export const SESSIONS = [
  { slug: "mexico-2025-q", path: "2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-25_Qualifying/" },
  { slug: "mexico-2021-q", path: "2021/2021-11-07_Mexico_City_Grand_Prix/2021-11-06_Qualifying/" },
  { slug: "baku-2023-sprint", path: "2023/2023-04-30_Azerbaijan_Grand_Prix/2023-04-29_Sprint/" },
  { slug: "miami-2025-sprint", path: "2025/2025-05-04_Miami_Grand_Prix/2025-05-03_Sprint/" },
];
