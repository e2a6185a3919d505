"""The Baidu Netdisk file routes of the cloud-drive stand-in that baidu.py does not
answer itself (listings, search, category listing, metadata and download links).

handle(h, path) answers such a route and returns True, or returns False for a path it
does not know; baidu.py has already checked nothing, so a route here checks its own
access token (baidu.account_of) and maps paths through baidu.drive_path.
"""


def handle(h, path):
    return False
